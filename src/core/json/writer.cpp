// placeholder until the JSON layer lands
#include "core/json/writer.hpp"
