// ClientCore's sending side: run, the five send methods and send_rpc.
#include "py/client_core.hpp"

namespace quvo::py {

PyMethodDef kClientSendMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace quvo::py
