// Work on input nobody vouches for (a workbook a reader may blow up into gigabytes or hours), done
// in a child process under bounds of memory and processor time, so that whatever the input makes of
// the work costs the caller at most those bounds.
//
// A helper process is started once per process that asks, from a fresh interpreter (the same
// Python, the caller's module search path), never forked from the caller: the caller may run
// threads (the MCP service does), and a fork of a threaded process may inherit locks that no thread
// will ever release.  The helper runs one thread and forks workers from it; each request goes to a
// worker that sets its limits, does the work and sends its answer back.  The helper holds the
// modules the work needs already imported, so a worker costs a fork, not an interpreter's start.
//
// A fresh fork pays for every page it touches first (the copy on write of what the helper holds),
// which costs more than reading a small workbook.  So the next worker is forked and warmed (its
// `warm` run) as soon as the previous one is done, before any request asks for it, and a worker
// whose work answered normally stays for the next request while it stays small: under half a
// second of processor time used and its address space no more than kRetireGrowth above its start.
// Any other end (an error, a bound, a kill) retires it.  Each request's bounds are its own: the
// processor-time limit counts from the worker's start, which the half second keeps close to the
// request's own, and the memory limit from what the worker holds when the request comes.
//
// The caller waits with the GIL released and stays interruptible: Ctrl+C (any exception raised by
// a signal handler) gives up the helper, which kills its worker and ends; the helper is reaped
// before the exception goes on.  (A request nested in another one's wait leaves signal handlers
// for when it is answered; see Helper.)  A helper whose caller ends (however it ends) sees its socket close
// and ends too; a worker whose helper ends is killed by the kernel.  Requests and answers travel
// pickled over a private socket: an answer is unpickled only once the worker wrote all of it, and
// it is no larger than the caller's bound.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace vm::bounded {
namespace py = pybind11;

// The longest bound of time a request may set, in seconds (about 31 years): the clocks that measure
// it hold far more, and a longer one is a mistake to refuse, not a wait to overflow.
constexpr long kLongestBound = 1'000'000'000;

struct Limits {
    long long memory_bytes;   // address space a worker may add to what the helper holds
    long cpu_seconds;         // processor time of a worker (at most kLongestBound)
    long wall_seconds;        // time from the request to its answer (a source that never answers)
    long long answer_bytes;   // the pickled answer
};

// How a worker ended.
enum class End : int {
    Answered,  // `answer` holds what the work returned
    Memory,    // out of its memory (a MemoryError anywhere in what the work raised counts)
    Cpu,       // out of its processor time
    Wall,      // no answer within wall_seconds
    TooLarge,  // an answer larger than answer_bytes
    Killed,    // SIGKILL before any bound was reached: from outside (the out-of-memory killer, a cgroup)
    Died,      // anything else: `detail` is the signal (negative) or the exit status
};

struct Outcome {
    End end;
    int detail = 0;
    double cpu_seconds = 0;  // the processor time the worker had used when it ended (Killed)
    py::object answer;
};

// The caller's side: `module`.`function`(fd) is what the helper runs (a function that calls serve()).
// One helper per process and Helper object; requests from several threads take it in turn, first
// come first.  Where waiting for it would never end, a second, spare helper answers: for a request
// made while the same thread's own request is under way (a signal handler, or a finalizer, that
// runs while it waits) and, once the interpreter finalizes, for one that finds the helper held by
// a thread stopped for good.  A request to the spare runs no signal handler while it waits (they
// run once it is answered), so however often a handler reads, a process has at most these two
// helpers; only a finalizer that runs during a request to the spare gets a helper of its own,
// started for it and given up after it.  Both helpers live as long as the process.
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
// (a MemoryError in it as End::Memory).  `warm` (may be null) runs in each new worker before its
// first request, to touch what the work will touch; what it raises is dropped.  `reusable` says
// whether a worker whose work answered `answer` may take the next request (null: never).
struct Task {
    py::object (*work)(py::handle request);
    void (*warm)();
    bool (*reusable)(py::handle answer);
};
void serve(int fd, const Task& task);

// Whether an error has a MemoryError in it (itself, its cause or its context): a reader that runs
// out of memory may report it as an error of its own.
bool caused_by_memory(py::handle error);

// Whether this process can bound a worker's address space: not under AddressSanitizer, whose
// shadow memory needs terabytes of it (there the helper watches the worker's resident size instead).
bool address_space_bounded();

}  // namespace vm::bounded
