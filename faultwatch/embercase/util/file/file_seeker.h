// The seek operation shared by readers and writers.
#ifndef EMBERCASE_UTIL_FILE_FILE_SEEKER_H_
#define EMBERCASE_UTIL_FILE_FILE_SEEKER_H_

#include "embercase/util/file/file_io.h"

namespace embercase {

class FileSeekerInterface {
 public:
  // Moves as LoggingSeekFile does and returns the new position, or -1.
  virtual FileOffset Seek(FileOffset offset, int whence) = 0;

 protected:
  ~FileSeekerInterface() = default;
};

}  // namespace embercase

#endif  // EMBERCASE_UTIL_FILE_FILE_SEEKER_H_
