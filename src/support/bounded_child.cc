#include "support/bounded_child.h"
#include "support/gil.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vm::bounded {
namespace {

using Clock = std::chrono::steady_clock;

// A request: its limits and the size of the pickle that follows.
struct RequestHead {
    std::int64_t memory_bytes, cpu_seconds, wall_seconds, answer_bytes;
    std::uint64_t size;
};
// An answer: how the worker ended, the processor time it had used then (ms), and the size of the
// pickle that follows (Answered only).
struct AnswerHead {
    std::int32_t end, detail;
    std::int64_t cpu_ms;
    std::uint64_t size;
};

// What a worker sends the helper for each request: the size of the pickle that follows, and whether
// it stays for the next request.
struct WorkerHead {
    std::uint64_t size;
    std::uint64_t stays;
};

// Worker exit statuses beside 0 (answered).
constexpr int kExitMemory = 3, kExitFailed = 4, kExitLost = 5;

// What a worker may use and still take the next request (see bounded_child.h).
constexpr double kRetireCpuSeconds = 0.5;
constexpr long long kRetireGrowth = 64LL << 20;

// The interval at which a waiting caller checks for signals and the helper for its bounds.
constexpr int kTickMs = 100;

// ---- Plain descriptor I/O (helper and worker: nothing else runs there, so they simply block) ----

bool write_all(int fd, const char* p, std::size_t n) {
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK) w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

bool read_all(int fd, char* p, std::size_t n) {
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

// Pages of a process: its whole address space (field 0 of statm) or what is resident (field 1).
long long statm_bytes(pid_t pid, int field) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/statm", int(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    long long v[2] = {0, 0};
    int got = std::fscanf(f, "%lld %lld", &v[0], &v[1]);
    std::fclose(f);
    return got == 2 ? v[field] * sysconf(_SC_PAGESIZE) : 0;
}

// ---- The caller's side ----

[[noreturn]] void raise_errno(const char* what) {
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, what);
    throw py::error_already_set();
}

[[noreturn]] void raise_lost(const char* what) {
    PyErr_Format(PyExc_RuntimeError, "the helper process that runs bounded reads %s", what);
    throw py::error_already_set();
}

// Whether a wait runs Python's signal handlers at each tick (and so may be interrupted), or leaves
// them for when it is done.
enum class Handlers : bool { Deferred, Run };

// Waits (GIL released) until `fd` is ready for `events`, running signal handlers every tick unless
// they are deferred.
void wait_ready(int fd, short events, Handlers handlers) {
    for (;;) {
        int n, err;
        {
            vm::Unlocked unlocked;
            pollfd p{fd, events, 0};
            n = poll(&p, 1, kTickMs);
            err = errno;  // a signal handler below may do anything, a reading of its own included
        }
        if (handlers == Handlers::Run && PyErr_CheckSignals() < 0) throw py::error_already_set();
        if (n > 0) return;
        if (n < 0 && err != EINTR) {
            errno = err;
            raise_errno("poll");
        }
    }
}

// False when the helper is gone (its end closed); a signal handler's exception goes through.
bool send_interruptibly(int fd, const char* p, std::size_t n, Handlers handlers) {
    while (n) {
        wait_ready(fd, POLLOUT, handlers);
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

bool receive_interruptibly(int fd, char* p, std::size_t n, Handlers handlers) {
    while (n) {
        wait_ready(fd, POLLIN, handlers);
        ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

// Answers travel pickled, and pickle makes a new float of every float it meets: two cells that
// held the same NaN object would come back as two NaNs, and since NaN equals nothing, a dict built
// from them would gain a key.  So NaN objects travel by reference: numpy's own NaN (what a reader
// fills empty cells with) as numpy's NaN of the receiving side, every other as one new NaN per
// object sent.
py::object numpy_nan() {
    py::object numpy = py::module_::import("sys").attr("modules").attr("get")("numpy");
    return numpy.is_none() ? py::object() : py::object(numpy.attr("nan"));
}

// pickle asks persistent_id about every object it writes, a table's cells included: a plain C
// function, so that asking costs next to nothing beside writing the object.  Its numbering lives
// in the capsule that the function is bound to, and goes with it.
struct NanNumbers {
    py::object nan;  // numpy's NaN, if numpy is loaded
    py::dict seen;   // id -> its number (0: numpy's NaN)
    py::list alive;  // what was numbered stays alive, so no id is reused meanwhile
};

PyObject* nan_number(PyObject* self, PyObject* obj) {
    if (!PyFloat_CheckExact(obj) || !std::isnan(PyFloat_AS_DOUBLE(obj))) Py_RETURN_NONE;
    auto* numbers = static_cast<NanNumbers*>(PyCapsule_GetPointer(self, nullptr));
    if (!numbers) return nullptr;
    try {
        if (numbers->nan && numbers->nan.ptr() == obj) return PyLong_FromLong(0);
        py::int_ id(reinterpret_cast<std::uintptr_t>(obj));
        if (!numbers->seen.contains(id)) {
            numbers->seen[id] = py::int_(numbers->alive.size() + 1);
            numbers->alive.append(obj);
        }
        return py::object(numbers->seen[id]).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    }
}

PyMethodDef kNanNumber = {"persistent_id", nan_number, METH_O, nullptr};

// A subclass of pickle's `base` ("Pickler", "Unpickler") whose `hook` (persistent_id,
// persistent_load) is `function`.  Python 3.13.0 refuses to set either on an instance; a class
// attribute serves on every version.  A built-in function is no descriptor: the pickler calls it
// with the object alone.
py::object pickle_class_with(const char* base, const char* hook, py::handle function) {
    py::dict body;
    body[hook] = function;
    py::handle type_of_types(reinterpret_cast<PyObject*>(&PyType_Type));
    return type_of_types(py::str(base), py::make_tuple(py::module_::import("pickle").attr(base)), body);
}

py::bytes dump_answer(py::handle answer) {
    auto* numbers = new NanNumbers{numpy_nan(), py::dict(), py::list()};
    py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(numbers, nullptr, [](PyObject* c) {
        delete static_cast<NanNumbers*>(PyCapsule_GetPointer(c, nullptr));
    }));
    if (!capsule) {
        delete numbers;
        throw py::error_already_set();
    }
    py::object persistent_id = py::reinterpret_steal<py::object>(PyCFunction_New(&kNanNumber, capsule.ptr()));
    if (!persistent_id) throw py::error_already_set();
    py::module_ pickle = py::module_::import("pickle");
    py::object buffer = py::module_::import("io").attr("BytesIO")();
    py::object pickler = pickle_class_with("Pickler", "persistent_id", persistent_id)(buffer, pickle.attr("HIGHEST_PROTOCOL"));
    pickler.attr("dump")(answer);
    return buffer.attr("getvalue")();
}

py::object load_answer(const std::string& body) {
    py::object buffer = py::module_::import("io").attr("BytesIO")(py::bytes(body));
    py::object nan = numpy_nan();
    py::dict made;  // number -> the NaN made for it
    py::cpp_function persistent_load([nan, made](py::handle number) -> py::object {
        if (nan && py::int_(0).equal(number)) return nan;
        if (!made.contains(number)) made[number] = py::float_(std::nan(""));
        return made[number];
    });
    return pickle_class_with("Unpickler", "persistent_load", persistent_load)(buffer).attr("load")();
}

}  // namespace

// One helper process: its id and this process's end of the socket to it.
struct Process {
    pid_t server = 0;
    int fd = -1;
};

// A request's claim: its number (in the order requests came; 0 for none) and its thread.
struct Turn {
    std::uint64_t number = 0;
    unsigned long thread = 0;
};

// The helpers of one Helper object in this process, guarded by the GIL.  Requests take `shared`
// in turn, first come first: the one that holds it hands it to the first that waits when it is
// done.  `spare` answers a request that finds `shared` held where waiting would never end (see
// Helper::run); one request at a time holds it too.
struct Helper::State {
    pid_t owner = 0;  // the process these belong to
    Process shared, spare;
    Turn holder, spare_holder;
    std::deque<Turn> waiting;  // for `shared`
    std::uint64_t requests = 0;
};

namespace {

std::vector<Helper::State*>& states() {
    static auto* all = new std::vector<Helper::State*>();  // lives as long as the process
    return *all;
}

// A copy of this process (a fork) has no helper of its own: the parent's stay the parent's, and
// the copy's descriptors to them are closed so that the parent's end alone decides when they end.
// The copy runs only the thread that forked, so no request of another thread is under way in it.
void forget(Helper::State& s) {
    for (Process* p : {&s.shared, &s.spare})
        if (p->fd >= 0) close(p->fd);
    s = Helper::State{};
}

void forget_helpers_after_fork() {
    for (Helper::State* s : states()) forget(*s);
}

// Gives up a helper: closing its socket makes it kill its worker and end; it is reaped here, and
// killed if it has not ended after a few seconds.
void abandon(Process& p) {
    if (p.fd >= 0) close(p.fd);
    pid_t server = std::exchange(p.server, 0);
    p.fd = -1;
    if (server > 0) {
        vm::Unlocked unlocked;
        auto deadline = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            pid_t r = waitpid(server, nullptr, WNOHANG);
            if (r == server || (r < 0 && errno != EINTR)) break;
            if (Clock::now() > deadline) {
                kill(server, SIGKILL);
                while (waitpid(server, nullptr, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

// The helper's command line: the same Python with the caller's module search path, running
// module.function(fd).  Everything variable travels as an argument, none of it as code.
constexpr const char* kBoot =
    "import sys; sys.path[:] = sys.argv[4:]; import importlib; "
    "getattr(importlib.import_module(sys.argv[1]), sys.argv[2])(int(sys.argv[3]))";

// What starting a helper takes from Python (the executable, the module search path), gathered
// before a request holds a helper: from then on until its answer is in, a request to the spare
// runs no Python code at all (see Helper::run).
struct Launch {
    std::vector<std::string> args;  // the command line; args[5] the descriptor, set at the start
    std::vector<std::string> env;
};

Launch launch_of(const std::string& module, const std::string& function) {
    py::module_ sys = py::module_::import("sys");
    Launch l;
    l.args = {py::str(sys.attr("executable")), "-c", kBoot, module, function, ""};
    for (py::handle entry : py::list(sys.attr("path")))
        if (PyUnicode_Check(entry.ptr())) {
            Py_ssize_t size;
            const char* text = PyUnicode_AsUTF8AndSize(entry.ptr(), &size);
            if (!text) {  // a path no command line can carry
                PyErr_Clear();
                continue;
            }
            l.args.emplace_back(text, std::size_t(size));
        }
    // The helper reads, it computes nothing: numeric libraries start no thread pools in it, so it
    // stays a one-thread process that forks safely.
    const char* kThreads[] = {"OPENBLAS_NUM_THREADS=", "OMP_NUM_THREADS=", "MKL_NUM_THREADS="};
    for (char** e = environ; e && *e; ++e) {
        bool replaced = false;
        for (const char* t : kThreads) replaced = replaced || std::strncmp(*e, t, std::strlen(t)) == 0;
        if (!replaced) l.env.emplace_back(*e);
    }
    for (const char* t : kThreads) l.env.push_back(std::string(t) + "1");
    return l;
}

// How a request fared with its helper, short of the answer itself (which is unpickled once the
// helper is no longer held).
struct Reply {
    enum { Answer, NoPython, StartFailed, Unreached, Lost } how = Answer;
    int error = 0;             // StartFailed: errno
    const char* call = "";     // StartFailed: the call that failed ("" for the Python itself)
    AnswerHead head{};
    std::string body;
};

// Starts the helper `s`; false (with `r` saying why) when it cannot.  Runs no Python code.
bool start(Process& s, Launch& l, Reply& r) {
    static bool registered = [] { return pthread_atfork(nullptr, nullptr, forget_helpers_after_fork) == 0; }();
    (void)registered;
    if (l.args[0].empty()) {
        r.how = Reply::NoPython;
        return false;
    }
    auto failed = [&](const char* call, int error) {
        r.how = Reply::StartFailed;
        r.call = call;
        r.error = error;
        return false;
    };
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return failed("socketpair", errno);
    // A caller may run with standard descriptors closed (`2>&-`, a daemon): the pair would take
    // their numbers, and the helper, handed "standard error", would hold the caller's end as well
    // as its own and never see it close.  So the pair lives above 2.
    for (int& end : sv) {
        if (end > 2) continue;
        int moved = fcntl(end, F_DUPFD_CLOEXEC, 3);
        int err = errno;
        close(end);
        end = moved;
        if (moved < 0) {
            for (int other : sv)
                if (other >= 0) close(other);
            return failed("fcntl", err);
        }
    }
    // The helper's standard output and error are the caller's standard error where it has one,
    // else nothing.
    bool has_stderr = fcntl(2, F_GETFD) >= 0;
    int target = sv[1] == 3 ? 4 : 3;  // dup2 onto itself would keep close-on-exec
    l.args[5] = std::to_string(target);
    std::vector<char*> argv, envp;
    for (auto& a : l.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : l.env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, sv[1], target);
    // Nothing for it on standard input, and nothing of it on standard output, which may be the
    // caller's own channel (an MCP service over stdio): what it has to say goes to standard error.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (has_stderr) {
        posix_spawn_file_actions_adddup2(&actions, 2, 1);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);  // a copy, so close-on-exec on it is dropped
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    posix_spawn_file_actions_addclosefrom_np(&actions, target + 1);
#endif
    // Its own process group: Ctrl+C at a terminal reaches the caller, which decides; signals the
    // caller ignores or blocks (SIGCHLD ignored would leave nothing to wait for) start as defaults.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGXCPU}) sigaddset(&defaults, sig);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    pid_t pid;
    int err = posix_spawn(&pid, l.args[0].c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(sv[1]);
    if (err) {
        close(sv[0]);
        return failed("", err);
    }
    s.server = pid;
    s.fd = sv[0];
    return true;
}

// The helper `s`, started if there is none (or it has ended); false (`r` says why) when it cannot be.
bool ensure_started(Process& s, Launch& l, Reply& r) {
    if (s.fd >= 0) {
        pid_t w = waitpid(s.server, nullptr, WNOHANG);
        if (w == s.server || (w < 0 && errno == ECHILD)) {  // it ended: a new one
            close(s.fd);
            s = Process{};
        }
    }
    return s.fd >= 0 || start(s, l, r);
}

}  // namespace

Helper::Helper(std::string module, std::string function)
    : module_(std::move(module)), function_(std::move(function)), state_(new State()) {
    states().push_back(state_);
}

namespace {

// One request to the helper `s`, started if need be.  While it waits, signal handlers run (what
// they raise goes on, the helper given up) or wait for its answer; then it runs no Python code.
Reply exchange(Process& s, Launch& l, std::string_view payload, const Limits& limits, Handlers handlers) {
    Reply r;
    if (!ensure_started(s, l, r)) return r;
    RequestHead head{limits.memory_bytes, limits.cpu_seconds, limits.wall_seconds, limits.answer_bytes,
                     payload.size()};
    try {
        bool sent = send_interruptibly(s.fd, reinterpret_cast<const char*>(&head), sizeof head, handlers) &&
                    send_interruptibly(s.fd, payload.data(), payload.size(), handlers);
        bool received = sent && receive_interruptibly(s.fd, reinterpret_cast<char*>(&r.head), sizeof r.head, handlers);
        if (received && r.head.size > std::uint64_t(limits.answer_bytes)) received = false;
        if (received) {
            r.body.resize(r.head.size);
            received = receive_interruptibly(s.fd, r.body.data(), r.body.size(), handlers);
        }
        if (!received) {
            abandon(s);
            r.how = sent ? Reply::Lost : Reply::Unreached;
        }
    } catch (...) {
        if (s.fd >= 0) abandon(s);  // an interrupt: the helper kills its worker and ends
        throw;
    }
    return r;
}

// The outcome of a reply, once no helper is held: its errors raised, its answer unpickled.
Outcome outcome_of(const Reply& r, const Launch& l) {
    switch (r.how) {
        case Reply::Answer:
            break;
        case Reply::NoPython:
            PyErr_SetString(PyExc_OSError, "no Python executable is known (sys.executable is empty) to run bounded reads");
            throw py::error_already_set();
        case Reply::StartFailed:
            errno = r.error;
            raise_errno(*r.call ? r.call : l.args[0].c_str());
        case Reply::Unreached:
            raise_lost("could not be reached");
        case Reply::Lost:
            raise_lost("ended without an answer (what it said went to standard error)");
    }
    Outcome out{End(r.head.end), r.head.detail, double(r.head.cpu_ms) / 1000, py::none()};
    if (out.end == End::Answered) out.answer = load_answer(r.body);
    return out;
}

// Whether the thread of `other` will never run again (to give back what it holds): once the
// interpreter finalizes, only the thread that finalizes runs; every other one is stopped for good
// as soon as it asks for the GIL (vm::Unlocked), which it needs to give anything back.
bool stopped_for_good(const Turn& other, const Turn& me) {
    return other.thread != me.thread && vm::interpreter_finalizing();
}

// `shared` goes to the first request that waits for it, if any.
void hand_on(Helper::State& s) {
    if (s.waiting.empty()) {
        s.holder = Turn{};
    } else {
        s.holder = s.waiting.front();
        s.waiting.pop_front();
    }
}

void leave_queue(Helper::State& s, const Turn& me) {
    auto it = std::find_if(s.waiting.begin(), s.waiting.end(), [&](const Turn& t) { return t.number == me.number; });
    if (it != s.waiting.end()) s.waiting.erase(it);
}

// Takes `shared` for `me`, waiting for its turn (signal handlers run meanwhile); false where its
// holder is a request of this same thread, under way below this one (a signal handler's or a
// finalizer's request made while it waits), or a thread that will never run again: waiting for
// either would never end.  Requests of threads stopped for good are passed over.
bool take_shared(Helper::State& s, const Turn& me) {
    if (!s.holder.number && (s.waiting.empty() || vm::interpreter_finalizing())) {
        s.holder = me;
        return true;
    }
    if (s.holder.number && (s.holder.thread == me.thread || stopped_for_good(s.holder, me))) return false;
    s.waiting.push_back(me);
    try {
        for (;;) {
            {
                vm::Unlocked unlocked;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (PyErr_CheckSignals() < 0) throw py::error_already_set();
            if (s.holder.number == me.number) return true;
            if (s.holder.number && (s.holder.thread == me.thread || stopped_for_good(s.holder, me))) {
                leave_queue(s, me);
                return false;
            }
            if (!s.holder.number && s.waiting.front().number == me.number) {
                hand_on(s);
                return true;
            }
        }
    } catch (...) {  // interrupted: its turn, if it came meanwhile, goes on
        leave_queue(s, me);
        if (s.holder.number == me.number) hand_on(s);
        throw;
    }
}

}  // namespace

Outcome Helper::run(py::handle request, const Limits& limits) {
    py::module_ pickle = py::module_::import("pickle");
    py::bytes data = pickle.attr("dumps")(request, pickle.attr("HIGHEST_PROTOCOL"));
    std::string_view payload = data;
    Launch launch = launch_of(module_, function_);
    State& s = *state_;
    if (s.owner != getpid()) {  // a copy made without the fork handler: the helpers are the parent's
        forget(s);
        s.owner = getpid();
    }
    const Turn me{++s.requests, PyThread_get_thread_ident()};
    Reply reply;
    if (take_shared(s, me)) {
        struct HandOn {
            State& s;
            ~HandOn() { hand_on(s); }
        } hand{s};
        reply = exchange(s.shared, launch, payload, limits, Handlers::Run);
    } else if (!s.spare_holder.number) {
        // `shared` is held where waiting would never end: the spare answers.  Until its answer is
        // in, this request runs no Python code, signal handlers included (they run once it is
        // in), so no request of this thread comes while it holds the spare: a handler that reads,
        // however often it runs, finds the spare free.  Nor does another thread's (this thread
        // holds `shared`), but once the interpreter finalizes.
        s.spare_holder = me;
        struct Free {
            State& s;
            ~Free() { s.spare_holder = Turn{}; }
        } free{s};
        reply = exchange(s.spare, launch, payload, limits, Handlers::Deferred);
    } else {
        // The spare is held by a thread stopped for good: a helper of its own, for this request.
        Process own;
        struct GiveUp {
            Process& p;
            ~GiveUp() {
                if (p.fd >= 0) abandon(p);
            }
        } give_up{own};
        reply = exchange(own, launch, payload, limits, Handlers::Deferred);
    }
    return outcome_of(reply, launch);
}

bool caused_by_memory(py::handle error) {
    py::object seen = py::set();
    for (py::object e = py::reinterpret_borrow<py::object>(error); !e.is_none();) {
        if (seen.contains(e)) break;  // a cycle of causes
        seen.attr("add")(e);
        if (PyErr_GivenExceptionMatches(e.ptr(), PyExc_MemoryError)) return true;
        py::object cause = e.attr("__cause__");
        e = cause.is_none() ? py::object(e.attr("__context__")) : cause;
    }
    return false;
}

bool address_space_bounded() {
    static const bool bounded = dlsym(RTLD_DEFAULT, "__asan_init") == nullptr;
    return bounded;
}

// ---- The helper's side ----

namespace {

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

// Processor time this process has used.
double cpu_used() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// A limit's soft value, at most its hard one (which only a privileged process may raise again, so
// it stays as the helper had it).
void set_soft_limit(int resource, rlim_t value) {
    rlimit l{};
    if (getrlimit(resource, &l) != 0) return;
    l.rlim_cur = l.rlim_max == RLIM_INFINITY ? value : std::min(value, l.rlim_max);
    setrlimit(resource, &l);
}

// A worker: warms itself, then answers requests on `sock` under each one's limits, for as long as
// it may stay (see bounded_child.h); it never returns.
[[noreturn]] void work_and_exit(pid_t helper, int sock, const Task& task) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != helper) _exit(kExitLost);
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    if (task.warm) {
        try {
            task.warm();
        } catch (...) {  // the request's own work meets whatever this met, and reports it
        }
    }
    const long long start_space = statm_bytes(getpid(), 0);
    for (;;) {
        RequestHead head;
        std::string data;
        if (!read_all(sock, reinterpret_cast<char*>(&head), sizeof head)) _exit(0);  // the helper is done with it
        data.resize(head.size);
        if (!read_all(sock, data.data(), data.size())) _exit(0);
        set_soft_limit(RLIMIT_CPU, rlim_t(head.cpu_seconds + (long long)cpu_used()));
        if (address_space_bounded()) set_soft_limit(RLIMIT_AS, rlim_t(statm_bytes(getpid(), 0) + head.memory_bytes));
        bool stays = false;
        py::bytes pickled;
        try {
            py::module_ pickle = py::module_::import("pickle");
            py::object request = pickle.attr("loads")(py::memoryview::from_memory(data.data(), data.size()));
            py::object answer = task.work(request);
            stays = task.reusable && task.reusable(answer);
            pickled = dump_answer(answer);
        } catch (py::error_already_set& e) {
            if (caused_by_memory(e.value())) _exit(kExitMemory);
            e.restore();
            PyErr_Print();  // what the work did not expect: on the helper's standard error
            _exit(kExitFailed);
        } catch (std::bad_alloc&) {
            _exit(kExitMemory);
        } catch (...) {
            _exit(kExitFailed);
        }
        stays = stays && cpu_used() < kRetireCpuSeconds && statm_bytes(getpid(), 0) <= start_space + kRetireGrowth;
        std::string_view bytes = pickled;
        WorkerHead out{bytes.size(), stays};
        if (!write_all(sock, reinterpret_cast<const char*>(&out), sizeof out) ||
            !write_all(sock, bytes.data(), bytes.size()))
            _exit(kExitLost);
        if (!stays) _exit(0);
    }
}

// The worker that takes the next request, once forked.
struct Worker {
    pid_t pid = 0;
    int sock = -1;
};

// Forks a worker, which warms itself at once; false (errno set) when none can be had.
bool fork_worker(Worker& w, const Task& task, int caller_fd) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return false;
    pid_t me = getpid();
    PyOS_BeforeFork();
    pid_t pid = fork();
    if (pid == 0) {
        PyOS_AfterFork_Child();
        close(sv[0]);
        close(caller_fd);
        work_and_exit(me, sv[1], task);
    }
    int fork_errno = errno;
    PyOS_AfterFork_Parent();
    close(sv[1]);
    if (pid < 0) {
        close(sv[0]);
        errno = fork_errno;
        return false;
    }
    w = Worker{pid, sv[0]};
    return true;
}

// Ends a worker (killed first when `kill_it`) and reaps it: its wait status and resource use.
int end_worker(Worker& w, bool kill_it, rusage* usage) {
    close(w.sock);
    if (kill_it) kill(w.pid, SIGKILL);
    int status = 0;
    while (wait4(w.pid, &status, 0, usage) < 0 && errno == EINTR) {
    }
    w = Worker{};
    return status;
}

// The longest a worker is waited for: the clocks hold far more, and no bound needs more.
constexpr std::int64_t kLongestWaitSeconds = std::int64_t(kLongestBound) * 4;

// One request: handed to the waiting worker (a new one if it is gone), watched until it answers or
// a bound is reached.  False when the caller has gone (the worker is killed then).
bool answer_one(int fd, const std::string& data, const RequestHead& head, const Task& task, Worker& w) {
    AnswerHead reply{int(End::Died), 0, 0, 0};
    bool sent = false;
    for (int attempt = 0; attempt < 2 && !sent; ++attempt) {
        if (w.pid && waitpid(w.pid, nullptr, WNOHANG) != 0) {  // it ended while it waited (killed from outside)
            close(w.sock);
            w = Worker{};
        }
        if (!w.pid && !fork_worker(w, task, fd)) {
            reply.detail = errno;
            return write_all(fd, reinterpret_cast<const char*>(&reply), sizeof reply);
        }
        sent = write_all(w.sock, reinterpret_cast<const char*>(&head), sizeof head) &&
               write_all(w.sock, data.data(), data.size());
        if (!sent) end_worker(w, true, nullptr);
    }
    if (!sent) {
        reply.detail = kExitLost;
        return write_all(fd, reinterpret_cast<const char*>(&reply), sizeof reply);
    }
    long long base = statm_bytes(w.pid, 1);

    vm::Unlocked unlocked;
    bool caller_gone = false, ended = false, complete = false, watch_resident = !address_space_bounded();
    int killed_for = -1;  // End, when the helper kills the worker
    auto deadline = Clock::now() + std::chrono::seconds(std::min<std::int64_t>(head.wall_seconds, kLongestWaitSeconds));
    std::string got;  // the WorkerHead, then the pickle
    WorkerHead said{};
    char chunk[1 << 16];
    for (;;) {
        pollfd p[2] = {{w.sock, POLLIN, 0}, {fd, POLLIN, 0}};
        int n = poll(p, 2, kTickMs);
        if (n < 0 && errno != EINTR) break;
        if (n > 0 && p[1].revents) {  // the caller closed its end (or broke the protocol)
            caller_gone = true;
            break;
        }
        if (n > 0 && p[0].revents) {
            ssize_t r = read(w.sock, chunk, sizeof chunk);
            if (r == 0 || (r < 0 && errno != EINTR)) {  // it ended before its whole answer
                ended = true;
                break;
            }
            if (r > 0) got.append(chunk, std::size_t(r));
            if (got.size() >= sizeof said) {
                std::memcpy(&said, got.data(), sizeof said);
                if (said.size > std::uint64_t(head.answer_bytes)) {
                    killed_for = int(End::TooLarge);
                    break;
                }
                if (got.size() - sizeof said >= said.size) {
                    complete = true;
                    break;
                }
            }
        }
        if (Clock::now() > deadline) {
            killed_for = int(End::Wall);
            break;
        }
        if (watch_resident && statm_bytes(w.pid, 1) > base + head.memory_bytes) {
            killed_for = int(End::Memory);
            break;
        }
    }
    if (complete) {  // answered: to the caller at once; a worker that does not stay ends by itself
        reply = AnswerHead{int(End::Answered), 0, 0, said.size};
        bool given = write_all(fd, reinterpret_cast<const char*>(&reply), sizeof reply) &&
                     write_all(fd, got.data() + sizeof said, said.size);
        if (!said.stays) end_worker(w, false, nullptr);
        return given;
    }
    rusage usage{};
    int status = end_worker(w, !ended, &usage);
    if (caller_gone) return false;
    double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    reply.cpu_ms = std::int64_t(cpu * 1000);
    if (killed_for >= 0) {
        reply.end = killed_for;
    } else if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        reply.end = int(code == kExitMemory ? End::Memory : End::Died);
        reply.detail = code;
    } else if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        // The soft limit sends SIGXCPU; a hard one below it (the caller's own) SIGKILL, which
        // anything else may send too: the processor time it used tells them apart.
        bool cpu_bound = sig == SIGXCPU || (sig == SIGKILL && cpu >= double(head.cpu_seconds));
        reply.end = int(cpu_bound ? End::Cpu : sig == SIGKILL ? End::Killed : End::Died);
        reply.detail = -sig;
    }
    return write_all(fd, reinterpret_cast<const char*>(&reply), sizeof reply);
}

}  // namespace

void serve(int fd, const Task& task) {
    Worker next;
    fork_worker(next, task, fd);  // warms while the first request is on its way (tried again then)
    for (;;) {
        RequestHead head;
        std::string data;
        {
            vm::Unlocked unlocked;
            if (!read_all(fd, reinterpret_cast<char*>(&head), sizeof head)) break;
            data.resize(head.size);
            if (!read_all(fd, data.data(), data.size())) break;
        }
        if (!answer_one(fd, data, head, task, next)) break;
        if (!next.pid) fork_worker(next, task, fd);  // the next one warms while the caller reads its answer
    }
    if (next.pid) end_worker(next, true, nullptr);
    close(fd);
}

}  // namespace vm::bounded
