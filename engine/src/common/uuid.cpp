/*
 * Version 4 UUID text from a per-thread generator, so threads never share one.
 */
#include "common/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace pelorin {

std::string new_uuid_v4() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

}  // namespace pelorin
