// The writer of the log's stderr lines (log.h). Lines reach stderr in batches a few milliseconds
// apart, each thread's in the order it logged them; an error or fault line is written before its
// call returns, and what is batched is written before the process exits (exitProcess, exit,
// return from main) or dies of a crash signal. Implemented in log/log.cpp.
#pragma once

namespace svx::platform {

class LogWriter {
  public:
    // Returns once every line logged before the call is written to stderr.
    static void flush();
};

}  // namespace svx::platform
