// The tray's icon and menu on a real X server (Xvfb) with a real notification
// area (trayer), driven by xdotool. Screenshots of the open menus are saved in
// the test's build folder.
#include <gtest/gtest.h>

#include <sys/file.h>

#include <cerrno>
#include <csignal>

#include "lock_files.h"
#include "tray_test_util.h"

// Last: Xlib's macros (None, Status, True) clash with names above.
#include <X11/Xlib.h>

using namespace tray_test;
using orvik::platform::Process;
using orvik::platform::ProcessOptions;
using orvik::platform::StdStream;

namespace {

std::string drain(orvik::platform::UniqueFd& fd) { return orvik::test_support::read_to_end(fd.get()); }

class TrayDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        // One desktop at a time across the test processes: several X servers
        // with GTK programs at once (sanitizer builds above all) would make the
        // waits below unreliable on a loaded machine.
        fs::create_directories(ORVIK_TRAY_ARTIFACT_DIR);
        serial.reset(::open((std::string(ORVIK_TRAY_ARTIFACT_DIR) + "/.desktop-tests.lock").c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(serial.valid());
        while (::flock(serial.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
        bin = dir / "bin";
        data = dir / "data";
        log = dir / "worker.log";
        fs::create_directories(bin);
        fs::copy_file(ORVIK_INDEXER_TRAY_PATH, bin + "/orvik-indexer-tray");
        fs::create_symlink(support("tray_fake_worker"), bin + "/orvik-indexer-worker");
        fs::create_directories(ORVIK_TRAY_ARTIFACT_DIR);

        // A display number of our own: suites run in parallel, and a server
        // refuses a number that another one listens on, so try until one starts.
        std::srand(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(now_ms()));
        for (int attempt = 0; attempt < 20 && display.empty(); ++attempt) {
            const std::string number = std::to_string(300 + std::rand() % 5000);
            ProcessOptions o;
            o.std_input = StdStream::Null;
            o.std_output = StdStream::Pipe;
            o.std_error = StdStream::Null;
            o.own_job = true;
            auto server = Process::start(
                "Xvfb", {":" + number, "-displayfd", "1", "-screen", "0", "640x400x24", "-nolisten", "tcp"}, o);
            ASSERT_TRUE(server);
            // The number comes back once the server accepts connections.
            std::string reported;
            char c;
            while (::read(server->std_output().get(), &c, 1) == 1 && c != '\n') reported += c;
            if (reported != number || server->exit_code()) continue;
            xvfb = std::move(server);
            display = ":" + number;
        }
        ASSERT_FALSE(display.empty());
    }

    void TearDown() override {
        if (tray) {
            tray->terminate_job(1);
            tray->wait();
        }
        tray.reset();
        trayer.reset();
        // Asked to end, the server removes its socket file; the job then ends the rest.
        if (xvfb) {
            ::kill(xvfb->id(), SIGTERM);
            xvfb->wait_for(5s);
        }
        xvfb.reset();
    }

    void start_notification_area() {
        // trayer now and then fails to come up on a loaded machine; a fresh one
        // is tried before the test gives up.
        for (int attempt = 0; attempt < 3 && !tray_selection_owned(); ++attempt) {
            ProcessOptions o;
            o.std_input = o.std_output = o.std_error = StdStream::Null;
            o.environment = environment_with({"DISPLAY=" + display});
            o.own_job = true;
            trayer.reset();
            trayer = Process::start("trayer",
                                    {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "36",
                                     "--SetDockType", "true", "--SetPartialStrut", "false", "--transparent", "false",
                                     "--expand", "true"},
                                    o);
            ASSERT_TRUE(trayer);
            wait_until([&] { return tray_selection_owned() || trayer->exit_code().has_value(); }, kPatience);
        }
        ASSERT_TRUE(tray_selection_owned());
    }

    bool tray_selection_owned() const {
        Display* x = XOpenDisplay(display.c_str());
        if (!x) return false;
        const Atom atom = XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False);
        const bool owned = XGetSelectionOwner(x, atom) != 0;
        XCloseDisplay(x);
        return owned;
    }

    void start_tray(const std::vector<std::string>& env, const std::vector<std::string>& args = {}) {
        ProcessOptions o;
        o.std_input = StdStream::Null;
        o.std_output = StdStream::Null;
        o.std_error = StdStream::Pipe;
        std::vector<std::string> changes = {"DISPLAY=" + display, "WAYLAND_DISPLAY", "TRAY_FAKE_LOG=" + log,
                                            "ORVIK_LANGUAGE", "LANG"};
        changes.insert(changes.end(), env.begin(), env.end());
        o.environment = environment_with(changes);
        std::vector<std::string> a = {"--data-dir", data};
        a.insert(a.end(), args.begin(), args.end());
        tray = Process::start(bin + "/orvik-indexer-tray", a, o);
        ASSERT_TRUE(tray);
    }

    // Output of an X client run against the test's display.
    std::string tool(const std::string& program, const std::vector<std::string>& args) const {
        ProcessOptions o;
        o.std_input = StdStream::Null;
        o.std_output = StdStream::Pipe;
        o.std_error = StdStream::Null;
        o.environment = environment_with({"DISPLAY=" + display});
        auto p = Process::start(program, args, o);
        if (!p) return {};
        std::string out = drain(p->std_output());
        p->wait();
        return out;
    }

    std::vector<std::string> visible_tray_windows() const {
        return lines_of(tool("xdotool", {"search", "--onlyvisible", "--class", "orvik-indexer-tray"}));
    }

    struct Geometry {
        int x = 0, y = 0, w = 0, h = 0;
    };
    Geometry geometry(const std::string& window) const {
        Geometry g;
        for (const auto& l : lines_of(tool("xdotool", {"getwindowgeometry", "--shell", window}))) {
            const auto eq = l.find('=');
            if (eq == std::string::npos) continue;
            const int v = std::atoi(l.c_str() + eq + 1);
            const std::string k = l.substr(0, eq);
            if (k == "X") g.x = v;
            if (k == "Y") g.y = v;
            if (k == "WIDTH") g.w = v;
            if (k == "HEIGHT") g.h = v;
        }
        return g;
    }

    // The icon once it is embedded in the notification area.
    std::string wait_for_icon() {
        std::string icon;
        wait_until(
            [&] {
                for (const auto& w : visible_tray_windows()) {
                    const Geometry g = geometry(w);
                    if (g.w >= 16 && g.h >= 16 && g.y < 40) {
                        icon = w;
                        return true;
                    }
                }
                return false;
            },
            kPatience);
        return icon;
    }

    // Clicks the icon and waits for the menu (a second visible window of ours).
    bool open_menu(const std::string& icon, const char* button) {
        const Geometry g = geometry(icon);
        tool("xdotool", {"mousemove", std::to_string(g.x + g.w / 2), std::to_string(g.y + g.h / 2), "click", button});
        const bool shown = wait_until([&] { return visible_tray_windows().size() >= 2; }, kPatience);
        // Away from the icon, so that no tooltip covers the menu.
        tool("xdotool", {"mousemove", "60", "360"});
        std::this_thread::sleep_for(300ms);
        return shown;
    }

    void keys(const std::vector<std::string>& names) {
        std::vector<std::string> args = {"key", "--delay", "60"};
        args.insert(args.end(), names.begin(), names.end());
        tool("xdotool", args);
    }

    std::string screenshot(const std::string& name) {
        const std::string path = std::string(ORVIK_TRAY_ARTIFACT_DIR) + "/" + name;
        tool("import", {"-window", "root", path});
        return path;
    }

    int wait_exit() {
        if (tray->wait_for(kPatience) != Process::WaitStatus::Exited) return -1;
        err = drain(tray->std_error());
        return tray->exit_code().value_or(-1);
    }

    std::vector<LogEntry> starts() const { return entries_of(read_log(log), "start"); }

    orvik::platform::UniqueFd serial;  // first member: released last
    TempDir dir;
    std::string bin, data, log, display, err;
    std::optional<Process> xvfb, trayer, tray;
};

}  // namespace

TEST_F(TrayDesktop, EnglishMenuPauseResumeAndExit) {
    start_notification_area();
    start_tray({"ORVIK_LANGUAGE=en_US", "TRAY_FAKE_SLEEP_MS=60000", "TRAY_FAKE_STATUS_DIR=" + data,
                "TRAY_FAKE_STATUS=activeSources=2\\nindexedItems=10\\ntotalItems=7"});
    const std::string icon = wait_for_icon();
    ASSERT_FALSE(icon.empty());
    ASSERT_TRUE(wait_until([&] { return !starts().empty(); }, kPatience));
    const int first_worker = starts()[0].pid;
    std::this_thread::sleep_for(1300ms);  // past the first refresh

    ASSERT_TRUE(open_menu(icon, "1"));
    const std::string shot = screenshot("tray-menu-en.png");
    EXPECT_GT(fs::file_size(shot), 0u);
    keys({"Down", "Down", "Return"});  // Open Orvik, Pause
    // Paused: the worker gets its grace, then it ends.
    EXPECT_TRUE(wait_until([&] { return process_gone(first_worker); }, kPatience));

    std::this_thread::sleep_for(1300ms);  // the refresh enables Resume
    ASSERT_TRUE(open_menu(icon, "3"));
    screenshot("tray-menu-en-paused.png");
    // Pause is disabled now, so the second step lands on Resume; were Resume
    // still disabled it would land on Exit and end the program.
    keys({"Down", "Down", "Return"});
    ASSERT_TRUE(wait_until([&] { return starts().size() >= 2; }, kPatience));
    EXPECT_FALSE(tray->exit_code());

    ASSERT_TRUE(open_menu(icon, "1"));
    keys({"Up", "Return"});  // Exit, the last item
    // The icon goes first, while the supervisor still gives the worker its grace.
    EXPECT_TRUE(wait_until([&] { return visible_tray_windows().empty(); }, kPatience));
    const int second_worker = starts()[1].pid;
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(process_gone(second_worker));
}

TEST_F(TrayDesktop, SerbianMenu) {
    start_notification_area();
    start_tray({"LANG=sr_RS.UTF-8", "TRAY_FAKE_STATUS_DIR=" + data,
                "TRAY_FAKE_STATUS=activeSources=1\\nindexedItems=1234"});
    const std::string icon = wait_for_icon();
    ASSERT_FALSE(icon.empty());
    ASSERT_TRUE(wait_until([&] { return entries_of(read_log(log), "exit").size() == 1; }, kPatience));
    std::this_thread::sleep_for(1300ms);
    ASSERT_TRUE(open_menu(icon, "3"));
    screenshot("tray-menu-sr.png");
    keys({"Up", "Return"});
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(TrayDesktop, OpenStartsTheDesktopAppOnlyWhenItWasThereAtStart) {
    start_notification_area();
    const std::string marker = dir / "opened";
    const std::string app = bin + "/Orvik";
    auto install_app = [&] {
        write_file(app, "#!/bin/sh\necho \"started $#\" >> " + marker + "\n");
        fs::permissions(app, fs::perms::owner_all);
    };

    install_app();
    start_tray({});
    std::string icon = wait_for_icon();
    ASSERT_FALSE(icon.empty());
    ASSERT_TRUE(open_menu(icon, "1"));
    keys({"Down", "Return"});
    EXPECT_TRUE(wait_until([&] { return read_file(marker) == "started 0\n"; }, kPatience));
    ::kill(tray->id(), SIGINT);
    EXPECT_EQ(wait_exit(), 0);

    fs::remove(app);
    fs::remove(marker);
    start_tray({});
    icon = wait_for_icon();
    ASSERT_FALSE(icon.empty());
    // A menu that opens proves the interface loop runs, so the start-up look
    // for the program is over.
    ASSERT_TRUE(open_menu(icon, "1"));
    keys({"Escape"});
    ASSERT_TRUE(wait_until([&] { return visible_tray_windows().size() == 1; }, kPatience));
    install_app();  // too late: the path is looked for once, at start
    ASSERT_TRUE(open_menu(icon, "1"));
    keys({"Down", "Return"});
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(tray->exit_code());
    ::kill(tray->id(), SIGTERM);
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(TrayDesktop, StopLockHeldAtStartEndsTheTray) {
    start_notification_area();
    fs::create_directories(data);
    LockHolder asker({data + "/" + std::string(orvik::tray::STOP_LOCK_FILE)});
    ASSERT_TRUE(asker.held());
    start_tray({});
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_EQ(err, "");
}

TEST_F(TrayDesktop, FirstRunWithoutDataFolderKeepsRunning) {
    start_notification_area();
    data = dir / "new/profile/Orvik";
    start_tray({});
    ASSERT_FALSE(wait_for_icon().empty());
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(tray->exit_code());
    EXPECT_TRUE(fs::is_directory(data));
    ::kill(tray->id(), SIGINT);
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(TrayDesktop, WithoutANotificationAreaTheTrayRunsHeadless) {
    start_tray({});
    ASSERT_TRUE(wait_until([&] { return !starts().empty(); }, kPatience));
    EXPECT_TRUE(visible_tray_windows().empty());
    LockHolder asker({data + "/" + std::string(orvik::tray::STOP_LOCK_FILE)});
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_EQ(err, "");
}

TEST_F(TrayDesktop, SupervisorStartupErrorIsReportedWhenTheTrayEnds) {
    start_notification_area();
    write_file(dir / "file", "x");
    data = dir / "file";
    start_tray({});
    // The probe of a stop lock in a folder that cannot exist counts as a stop.
    EXPECT_EQ(wait_exit(), 1);
    EXPECT_EQ(err, "Indexer supervisor could not start.\n");
}

TEST_F(TrayDesktop, IconReturnsWhenTheNotificationAreaIsRecreated) {
    start_notification_area();
    start_tray({});
    ASSERT_FALSE(wait_for_icon().empty());
    trayer.reset();  // the notification area goes away
    ASSERT_TRUE(wait_until([&] { return !tray_selection_owned(); }, kPatience));
    start_notification_area();
    const std::string icon = wait_for_icon();
    ASSERT_FALSE(icon.empty());
    ASSERT_TRUE(open_menu(icon, "1"));
    keys({"Up", "Return"});
    EXPECT_EQ(wait_exit(), 0);
}
