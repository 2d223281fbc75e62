// The X display tarvel check shows editors on: an Xvfb of its own where
// there is none, the helper's editor window found by its process id, and a
// screenshot of it.
//
// Screenshots are taken with ImageMagick's import (-window <id>), which the
// window tests use too: it reads the window with every child the plug-in
// drew into, whatever their visual, and writes the PNG; doing that ourselves
// would mean a PNG encoder and visual conversions of our own for no gain.
#include "Tarvel.h"
#include "TarvelCheck.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace tarvel::checking {
namespace {

using Clock = std::chrono::steady_clock;

// The descriptor Xvfb writes its display number on once it takes clients.
constexpr int kDisplayFD = 3;
// How long the constructor waits for Xvfb to write its display number. After that the display
// counts as failed, but pid_ is already set, so the destructor still ends the server that was
// started.
constexpr double kXvfbStartSeconds = 20;

// Tries each folder of PATH in order and returns the first `folder/name` that is executable, or an
// empty string. Empty entries in PATH are skipped rather than read as the current folder. When
// PATH is unset or empty, a fixed list of three folders is searched instead.
std::string findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        const std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Polls waitpid every 5 ms until the child is collected or `seconds` have passed; false means it
// was still running at the deadline. `status` is written only when the child was collected.
bool reap(pid_t pid, double seconds, int* status = nullptr) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int s = 0;
        const pid_t got = ::waitpid(pid, &s, WNOHANG);
        if (got == pid) {
            if (status) *status = s;
            return true;
        }
        // Any waitpid failure other than EINTR (such as no child of that pid) counts as gone, so
        // callers never wait out the deadline on a pid they cannot collect.
        if (got < 0 && errno != EINTR) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs a program with nothing on its standard input and output, its
// standard error kept; ended (and reaped) when it outlives `seconds`.
// The exit status, or -1 for a signal or a timeout (and `error` says so).
int runProgram(std::vector<std::string> arguments, double seconds, std::string* error) {
    // A pipe for the program's standard error. O_CLOEXEC closes both ends in the child at exec,
    // but the dup2 onto descriptor 2 gives a copy without that flag, so the program keeps only
    // that write end.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return -1;
    }
    std::vector<char*> argv;
    // argv points into `arguments`, which this function owns by value, so the pointers stay valid
    // until execv.
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    // PR_SET_PDEATHSIG kills the child when tarvel dies. Comparing getppid with the parent's pid
    // catches a parent that died between fork and prctl, whose signal would never come.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // Fork failed. The write end was already closed above, so only the read end is left to close.
    if (pid < 0) {
        ::close(fds[0]);
        *error = std::string("fork: ") + std::strerror(errno);
        return -1;
    }
    // At most 4096 bytes plus one read's worth of standard error are kept. Later reads still drain
    // the pipe so the program cannot block writing to it, but their bytes are dropped.
    std::string said;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    bool open = true, late = false;
    // Reading stops at end of file, which comes once every holder of the write end has closed it,
    // or at the deadline, which marks the run late.
    while (open) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            late = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupted poll just loops again; `left` is recomputed, so a passed
        // deadline ends the loop.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[1024];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            if (said.size() < 4096) said.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            open = false;
        }
    }
    ::close(fds[0]);
    int status = 0;
    // Whatever time is left goes to reaping; the extra millisecond still lets reap try once when
    // none is left. A late or still-running program is killed and reaped for up to 5 more seconds.
    if (late || !reap(pid, std::chrono::duration<double>(end - Clock::now()).count() + 0.001, &status)) {
        ::kill(pid, SIGKILL);
        reap(pid, 5, &status);
        *error = arguments[0] + " did not finish in time";
        return -1;
    }
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    // Otherwise `error` gets the standard error text, possibly empty, and the exit status is
    // returned; 127 comes from the child when execv failed.
    if (WIFSIGNALED(status)) {
        *error = arguments[0] + " ended by signal " + std::to_string(WTERMSIG(status));
        return -1;
    }
    *error = said;
    return WEXITSTATUS(status);
}

// xcb replies are allocated with malloc and released with free. A Reply owns one, and is null when
// the request failed.
struct Freed {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Freed>;

// Connects to the display DISPLAY names and takes the screen number it names. `screen` stays null
// when the connection failed or the number is past the last screen. xcb_connect returns a
// connection object even on error, so the destructor disconnects unconditionally.
struct Connection {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    Connection() {
        int number = 0;
        c = xcb_connect(nullptr, &number);
        if (xcb_connection_has_error(c)) return;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
        // Steps the root iterator `number` times: ":1" or ":1.0" gives the first screen.
        for (int i = 0; i < number && it.rem; ++i) xcb_screen_next(&it);
        if (it.rem) screen = it.data;
    }
    ~Connection() { xcb_disconnect(c); }
    bool ok() const { return screen && !xcb_connection_has_error(c); }
};

// only_if_exists is set, so a name no client has interned yet gives XCB_ATOM_NONE instead of being
// created; a failed request gives XCB_ATOM_NONE too.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The window's children in stacking order, or none when the query fails (a window that has gone,
// say).
std::vector<xcb_window_t> childrenOf(const Connection& x, xcb_window_t window) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.c, xcb_query_tree(x.c, window), nullptr));
    if (!tree) return {};
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    return {kids, kids + xcb_query_tree_children_length(tree.get())};
}

// A viewable top-level window whose _NET_WM_PID is `pid`: a child of the
// root, or, under a window manager that puts a frame around each window, a
// child of such a frame.
std::optional<EditorWindow> windowOf(const Connection& x, xcb_atom_t pidAtom, pid_t pid) {
    // The bound is fixed before appending, so exactly two levels are searched: the root's children
    // first, then each one's children.
    std::vector<xcb_window_t> candidates = childrenOf(x, x.screen->root);
    const std::size_t topLevel = candidates.size();
    for (std::size_t i = 0; i < topLevel; ++i) {
        const std::vector<xcb_window_t> framed = childrenOf(x, candidates[i]);
        candidates.insert(candidates.end(), framed.begin(), framed.end());
    }
    const xcb_window_t* kids = candidates.data();
    const int count = static_cast<int>(candidates.size());
    // Reads _NET_WM_PID as one 32-bit CARDINAL. A window without the property, or with another
    // type, gives a value length of 0 and is skipped.
    for (int i = 0; i < count; ++i) {
        Reply<xcb_get_property_reply_t> owner(xcb_get_property_reply(
            x.c, xcb_get_property(x.c, 0, kids[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        if (!owner || xcb_get_property_value_length(owner.get()) != 4) continue;
        std::uint32_t value = 0;
        std::memcpy(&value, xcb_get_property_value(owner.get()), 4);
        // The first window in search order whose pid matches, that is viewable and whose geometry
        // is known, wins. An unmapped window, or one whose ancestor is unmapped, is not viewable.
        if (static_cast<pid_t>(value) != pid) continue;
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(x.c, xcb_get_window_attributes(x.c, kids[i]), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(x.c, xcb_get_geometry(x.c, kids[i]), nullptr));
        if (!geometry) continue;
        // Width and height are the window's own size, without its border.
        return EditorWindow{kids[i], geometry->width, geometry->height};
    }
    return std::nullopt;
}

} // namespace

// Every failure sets error_ and leaves name_ empty, so ok() reports false.
PrivateDisplay::PrivateDisplay() {
    const std::string program = findProgram("Xvfb");
    if (program.empty()) {
        error_ = "Xvfb is not installed (apt-get install xvfb)";
        return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // With -displayfd, Xvfb picks a free display number and writes it and a newline to descriptor
    // 3. -noreset keeps the server from resetting when its last client disconnects, and -nolisten
    // tcp leaves it no TCP listener.
    std::vector<std::string> arguments{program, "-displayfd", std::to_string(kDisplayFD), "-screen", "0",
                                       "1920x1080x24", "-nolisten", "tcp", "-br", "-noreset"};
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    // fork rather than posix_spawn: the server must end with tarvel, also
    // when tarvel is killed before it can end the server itself.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::setpgid(0, 0); // a Ctrl-C at the terminal is tarvel's to handle
        int writeEnd = fds[1];
        // If the write end already is descriptor 3, dup2 onto 3 would do nothing and leave
        // close-on-exec set, so Xvfb would lose it. Moving it to 10 or above first lets dup2 make
        // a fresh descriptor 3 without that flag.
        if (writeEnd == kDisplayFD) writeEnd = ::fcntl(writeEnd, F_DUPFD_CLOEXEC, 10);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::dup2(writeEnd, kDisplayFD);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        error_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    // Set before waiting, so the destructor ends the server even when no name arrives.
    pid_ = pid;
    std::string got;
    const auto end = Clock::now() + std::chrono::duration<double>(kXvfbStartSeconds);
    // Reads until a newline, the deadline, end of file or an error; interrupted polls and reads
    // are retried.
    while (got.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[64];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    const std::size_t newline = got.find('\n');
    // Only a non-empty run of digits before the first newline is accepted. For example, "12\n"
    // gives ":12"; anything else is quoted back in error_.
    if (newline == std::string::npos || newline == 0 || got.find_first_not_of("0123456789") < newline) {
        error_ = got.empty() ? "Xvfb named no display in time" : "Xvfb said \"" + got + "\"";
        return;
    }
    name_ = ":" + got.substr(0, newline);
}

// pid_ is -1 when no server was forked. Otherwise the server gets SIGTERM and 5 seconds to exit,
// then SIGKILL and 5 more.
PrivateDisplay::~PrivateDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!reap(pid_, 5)) {
        ::kill(pid_, SIGKILL);
        reap(pid_, 5);
    }
}

// Opens a connection of its own for each call and interns the atom once. It rescans every 20 ms
// until the window appears, the deadline passes or the connection breaks.
std::optional<EditorWindow> waitForWindowOf(pid_t pid, double seconds, std::string* error) {
    const Connection x;
    if (!x.ok()) {
        *error = "cannot connect to the display";
        return std::nullopt;
    }
    const xcb_atom_t pidAtom = atom(x.c, "_NET_WM_PID");
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (auto window = windowOf(x, pidAtom, pid)) return window;
        // The check comes after a scan, so even zero seconds scans once.
        if (Clock::now() >= end || xcb_connection_has_error(x.c)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *error = "no window of the helper's was shown";
    return std::nullopt;
}

// Every 50 ms it reads the whole window with all planes as a ZPixmap and treats the data as 4
// bytes per pixel. It returns once any pixel's low 24 bits differ from the first pixel's, or at
// the deadline. With no connection it returns at once; images under 24 bits deep are not compared,
// so those wait out the deadline.
void waitUntilDrawn(const EditorWindow& window, double seconds) {
    const Connection x;
    if (!x.ok()) return;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
            x.c,
            xcb_get_image(x.c, XCB_IMAGE_FORMAT_Z_PIXMAP, window.id, 0, 0, static_cast<std::uint16_t>(window.width),
                          static_cast<std::uint16_t>(window.height), ~0u),
            nullptr));
        if (image && image->depth >= 24) {
            const auto* pixels = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(image.get()));
            const int count = xcb_get_image_data_length(image.get()) / 4;
            // For example, a window filled with 0x202020 keeps it waiting; one pixel of 0xFFFFFF
            // ends the wait.
            for (int i = 1; i < count; ++i)
                if ((pixels[i] & 0xFFFFFF) != (pixels[0] & 0xFFFFFF)) return;
        }
        if (Clock::now() >= end) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// import is looked up once per process, on the first call. The png: prefix forces PNG although the
// temporary name ends in ".tmp". An empty return means success.
std::string screenshot(const EditorWindow& window, const std::string& path, double seconds) {
    static const std::string import = findProgram("import");
    if (import.empty()) return "ImageMagick's import is not installed (apt-get install imagemagick)";
    char id[16];
    // The window id in hex, as -window takes it: 4194305 becomes "0x400001".
    std::snprintf(id, sizeof id, "0x%x", window.id);
    // Whole or not at all: import writes a temporary file, which takes the
    // name once import has succeeded.
    const std::string temporary = path + ".tmp";
    std::string said;
    const int status = runProgram({import, "-window", id, "png:" + temporary}, seconds, &said);
    if (status != 0) {
        ::unlink(temporary.c_str());
        // A negative status carries runProgram's own reason (signal, timeout, pipe or fork); a
        // positive one adds import's standard error.
        return status < 0 ? said : "import failed (status " + std::to_string(status) + "): " + said;
    }
    // The temporary lies beside `path`, so rename replaces any existing file in one step.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(temporary.c_str());
        return "cannot name " + path + ": " + why;
    }
    return {};
}

} // namespace tarvel::checking
