#include "kiln/base/detached_thread.h"

#include <system_error>
#include <thread>
#include <utility>

#include "kiln/base/logging.h"

namespace kiln::base {

bool StartDetachedThread(std::function<void()> body, absl::string_view purpose) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error& error) {
    KILN_LOG(ERROR) << "Couldn't start a thread to " << purpose << ": " << error.what();
    return false;
  }
}

}  // namespace kiln::base
