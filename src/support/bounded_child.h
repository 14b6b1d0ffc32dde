// Work on input nobody vouches for (a workbook a reader may blow up into gigabytes or hours), done
// in a child process under bounds of memory and processor time, so that whatever the input makes of
// the work costs the caller at most those bounds.
//
// A helper process is started once per process that asks, from a fresh interpreter (the same
// Python, the caller's module search path), never forked from the caller: the caller may run
// threads (the MCP service does), and a fork of a threaded process may inherit locks that no thread
// will ever release.  The helper runs one thread and, for each request, forks a worker that sets
// its limits, does the work, sends its answer back and ends.  The helper holds the modules the work
// needs already imported, so a request costs a fork, not an interpreter's start.
//
// The caller waits with the GIL released and stays interruptible: Ctrl+C (any exception raised by
// a signal handler) gives up the helper, which kills its worker and ends; the helper is reaped
// before the exception goes on.  A helper whose caller ends (however it ends) sees its socket close
// and ends too; a worker whose helper ends is killed by the kernel.  Requests and answers travel
// pickled over a private socket: the answer is unpickled only after the worker ended normally, and
// it is no larger than the caller's bound.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vm::bounded {
namespace py = pybind11;

struct Limits {
    long long memory_bytes;   // address space a worker may add to what the helper holds
    long cpu_seconds;         // processor time of a worker
    long wall_seconds;        // time from the worker's start to its answer (a source that never answers)
    long long answer_bytes;   // the pickled answer
};

// How a worker ended.
enum class End : int {
    Answered,  // `answer` holds what the work returned
    Memory,    // out of its memory (a MemoryError anywhere in what the work raised counts)
    Cpu,       // out of its processor time
    Wall,      // no answer within wall_seconds
    TooLarge,  // an answer larger than answer_bytes
    Died,      // anything else: `detail` is the signal (negative) or the exit status
};

struct Outcome {
    End end;
    int detail = 0;
    py::object answer;
};

// The caller's side: `module`.`function`(fd) is what the helper runs (a function that calls serve()).
// One helper per process and Helper object; requests from several threads wait for each other.
class Helper {
public:
    Helper(std::string module, std::string function);
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // Hands `request` (pickled) to a worker and answers how it ended.  Raises what pickling the
    // request raises, OSError when no helper can be started, RuntimeError when the helper itself
    // is lost, and whatever a signal handler raises while it waits.
    Outcome run(py::handle request, const Limits& limits);

    struct State;

private:
    std::string module_, function_;
    State* state_;  // lives as long as the process (a forked copy resets it)
};

// The helper's side: answers requests on `fd` until its caller closes it.  `work` runs in the
// worker with the unpickled request and answers a picklable object; what it raises ends the worker
// (a MemoryError in it as End::Memory).
using Work = py::object (*)(py::handle request);
void serve(int fd, Work work);

// Whether an error has a MemoryError in it (itself, its cause or its context): a reader that runs
// out of memory may report it as an error of its own.
bool caused_by_memory(py::handle error);

// Whether this process can bound a worker's address space: not under AddressSanitizer, whose
// shadow memory needs terabytes of it (there the helper watches the worker's resident size instead).
bool address_space_bounded();

}  // namespace vm::bounded
