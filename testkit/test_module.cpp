/*
 * Returns the path that TZ2_TEST_MODULE_PATH holds at compile time.
 */
#include "test_module.h"

namespace tz2test {

std::string test_module_path() { return TZ2_TEST_MODULE_PATH; }

}  // namespace tz2test
