#pragma once

namespace pelorin::desktop {

class Console;
class EngineSlot;

// Empties the embedded engine's queue: under the slot's lock, stops the engine, deletes
// queue.redb and starts the engine again with the configuration it had. Deletes nothing
// while a run (ours that did not stop, or another engine's) can still write the file.
// Throws pelorin::Error with the page's text.
void reset_pelorin_database(EngineSlot& slot, Console& console);

}  // namespace pelorin::desktop
