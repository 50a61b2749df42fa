#pragma once

namespace pelorin::desktop {

class Console;
class EngineSlot;

// Empties the embedded engine's queue: under the slot's lock, the engine stops, deletes its
// queue file and starts again with the configuration it had (the engine's own operation).
// Throws pelorin::Error with the page's text.
void reset_pelorin_database(EngineSlot& slot, Console& console);

}  // namespace pelorin::desktop
