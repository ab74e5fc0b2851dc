// The tray's icon and menu on a real X server (Xvfb) with a real notification
// area (trayer), driven by xdotool. Screenshots of the open menus are saved in
// the test's build folder.
#include <gtest/gtest.h>

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <map>
#include <set>

#include "lock_files.h"
#include "tray_test_util.h"

// Last: Xlib's macros (None, Status, True) clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace tray_test;
using orvik::platform::Process;
using orvik::platform::ProcessOptions;
using orvik::platform::StdStream;

namespace {

std::string drain(orvik::platform::UniqueFd& fd) { return orvik::test_support::read_to_end(fd.get()); }

class TrayDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        // One desktop at a time: CTest runs these tests under one resource lock,
        // and this lock keeps other runners of the program (two test runs of
        // one build, say) from starting desktops beside them.
        fs::create_directories(ORVIK_TRAY_ARTIFACT_DIR);
        serial.reset(::open((std::string(ORVIK_TRAY_ARTIFACT_DIR) + "/.desktop-tests.lock").c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(serial.valid());
        while (::flock(serial.get(), LOCK_EX) != 0 && errno == EINTR) {}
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
                "Xvfb", {":" + number, "-displayfd", "1", "-screen", "0", "640x400x24", "-nolisten", "tcp"},
                o);
            ASSERT_TRUE(server);
            // The number comes back once the server accepts connections.
            std::string reported;
            char c;
            while (::read(server->std_output().get(), &c, 1) == 1 && c != '\n') reported += c;
            if (reported != number || exit_code_of(*server)) continue;
            xvfb = std::move(*server);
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

    // Starts a notification area and waits until it takes icons: it owns the
    // tray selection and shows its panel. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE: a test without one has nothing to look at.
    void start_notification_area() {
        // trayer now and then ends at start on a loaded machine; fresh ones are
        // tried before the test gives up, and what they said is reported.
        const std::string said = dir / "trayer.log";
        bool ready = false;
        for (int attempt = 0; attempt < 5 && !ready; ++attempt) {
            ProcessOptions o;
            o.std_input = o.std_output = o.std_error = StdStream::Null;
            o.environment = environment_with({"DISPLAY=" + display});
            o.own_job = true;
            trayer.reset();
            trayer = started(
                Process::start("/bin/sh",
                               {"-c", "exec trayer \"$@\" 2>>\"$0\"", said, "--edge", "top", "--align",
                                "right", "--widthtype", "request", "--height", "36", "--SetDockType", "true",
                                "--SetPartialStrut", "false", "--transparent", "false", "--expand", "true"},
                               o));
            ASSERT_TRUE(trayer);
            wait_until(
                [&] { return (ready = notification_area_ready()) || exit_code_of(*trayer).has_value(); },
                kPatience);
        }
        ASSERT_TRUE(ready) << "the notification area did not come up; it said:\n" << read_file(said);
    }

    bool notification_area_ready() const {
        return tray_selection_owned() &&
               !lines_of(tool("xdotool", {"search", "--onlyvisible", "--class", "trayer"})).empty();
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
        std::vector<std::string> changes = {"DISPLAY=" + display,
                                            "WAYLAND_DISPLAY",
                                            "TRAY_FAKE_LOG=" + log,
                                            "ORVIK_LANGUAGE",
                                            "LANG",
                                            "LANGUAGE",
                                            "LC_ALL",
                                            "LC_CTYPE",
                                            "LC_MESSAGES"};
        changes.insert(changes.end(), env.begin(), env.end());
        o.environment = environment_with(changes);
        std::vector<std::string> a = {"--data-dir", data};
        a.insert(a.end(), args.begin(), args.end());
        tray = started(Process::start(bin + "/orvik-indexer-tray", a, o));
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
        if (icon.empty())
            ADD_FAILURE() << "no icon in the notification area (which "
                          << (trayer && !exit_code_of(*trayer) ? "runs" : "ended") << "; it said:\n"
                          << read_file(dir / "trayer.log") << ")";
        return icon;
    }

    // Clicks the icon and waits for the menu (a second visible window of ours).
    // GTK takes the keyboard before it shows a menu, so keys sent from then on
    // reach it.
    bool open_menu(const std::string& icon, const char* button) {
        // A menu still closing from the last keys would pass for the new one.
        if (!wait_until([&] { return visible_tray_windows().size() == 1; }, kPatience)) return false;
        const Geometry g = geometry(icon);
        tool("xdotool",
             {"mousemove", std::to_string(g.x + g.w / 2), std::to_string(g.y + g.h / 2), "click", button});
        const bool shown = wait_until([&] { return visible_tray_windows().size() >= 2; }, kPatience);
        // Away from the icon, so that no tooltip covers the menu.
        tool("xdotool", {"mousemove", "60", "360"});
        return shown;
    }

    struct Picture {
        int w = 0, h = 0;
        std::vector<unsigned long> px;
        unsigned long at(int x, int y) const { return px[static_cast<std::size_t>(y) * w + x]; }
        bool operator==(const Picture&) const = default;
    };

    // The open menu's pixels (our visible window that is not the icon); empty
    // when there is none.
    Picture read_menu(Display* x, const std::string& icon) const {
        Picture p;
        for (const auto& w : visible_tray_windows()) {
            if (w == icon) continue;
            const Geometry g = geometry(w);
            if (g.w < 16 || g.h < 16) continue;
            XImage* image = XGetImage(x, std::stoul(w), 0, 0, g.w, g.h, AllPlanes, ZPixmap);
            if (!image) continue;
            p.w = g.w;
            p.h = g.h;
            for (int py = 0; py < g.h; ++py)
                for (int px = 0; px < g.w; ++px) p.px.push_back(XGetPixel(image, px, py));
            XDestroyImage(image);
            break;
        }
        return p;
    }

    // The open menu once it is painted: it shows more than its background, and
    // two reads in a row agree. Empty when no menu gets there.
    Picture capture_menu(const std::string& icon) {
        Display* x = XOpenDisplay(display.c_str());
        if (!x) return {};
        // A menu may close between the listing and the read; that is no reason to end the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        Picture last, painted;
        orvik::test_support::wait_until(
            [&] {
                Picture now = read_menu(x, icon);
                const std::set<unsigned long> colours(now.px.begin(), now.px.end());
                const bool done = colours.size() >= 3 && now == last;
                last = std::move(now);
                if (done) painted = last;
                return done;
            },
            kPatience, 50ms);
        XCloseDisplay(x);
        return painted;
    }

    // For a screenshot worth keeping.
    bool wait_menu_painted(const std::string& icon) { return !capture_menu(icon).px.empty(); }

    // The menu's rows of text, top to bottom: runs of pixel rows that hold
    // anything but the background, taller than a separator line.
    struct Band {
        int top = 0, height = 0;
    };
    static constexpr int kBorder = 6;
    static std::vector<Band> text_bands(const Picture& p) {
        std::vector<Band> bands;
        if (p.px.empty()) return bands;
        std::map<unsigned long, int> counts;
        for (unsigned long v : p.px) ++counts[v];
        const unsigned long background = std::max_element(counts.begin(), counts.end(), [](auto& l, auto& r) {
                                             return l.second < r.second;
                                         })->first;
        const int margin = kBorder;
        int run_start = -1;
        for (int y = 0; y <= p.h; ++y) {
            bool ink = false;
            for (int x = margin; y < p.h && x < p.w - margin && !ink; ++x) ink = p.at(x, y) != background;
            if (ink && run_start < 0) run_start = y;
            if (!ink && run_start >= 0) {
                if (y - run_start >= 5) bands.push_back({run_start, y - run_start});
                run_start = -1;
            }
        }
        return bands;
    }

    // Whether a row of text of two menus looks the same, inside their borders
    // and over their common width.
    static bool same_band(const Picture& a, const Band& ba, const Picture& b, const Band& bb) {
        if (ba.height != bb.height) return false;
        const int w = std::min(a.w, b.w) - kBorder;
        for (int y = 0; y < ba.height; ++y)
            for (int x = kBorder; x < w; ++x)
                if (a.at(x, ba.top + y) != b.at(x, bb.top + y)) return false;
        return true;
    }

    // Two refreshes of the menu that began after the call: the first read seen
    // may belong to a refresh that began before it.
    bool wait_refreshed() {
        // Only the interface loop reads the status file, once per refresh, and
        // it sets the menu from what it read before it handles any further
        // event; so a read counted here is a refresh that the next menu shows.
        FileReads reads(data, orvik::tray::STATUS_FILE_NAME);
        return reads.wait(2);
    }

    // Waits until the fake worker has written the status file whole.
    bool wait_status_written(const std::string& text) {
        const std::string path = data + "/" + std::string(orvik::tray::STATUS_FILE_NAME);
        return wait_until([&] { return read_file(path) == text; }, kPatience);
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
        if (!ends_within(*tray, kPatience)) return -1;
        err = drain(tray->std_error());
        return exit_code_of(*tray).value_or(-1);
    }

    std::vector<LogEntry> starts() const { return entries_of(read_log(log), "start"); }

    orvik::platform::UniqueFd serial;  // first member: released last
    TempDir dir;
    std::string bin, data, log, display, err;
    std::optional<Process> xvfb, trayer, tray;
};

}  // namespace

TEST_F(TrayDesktop, EnglishMenuPauseResumeAndExit) {
    ASSERT_NO_FATAL_FAILURE(start_notification_area());
    start_tray({"ORVIK_LANGUAGE=en_US", "TRAY_FAKE_SLEEP_MS=60000", "TRAY_FAKE_STATUS_DIR=" + data,
                "TRAY_FAKE_STATUS=activeSources=2\\nindexedItems=10\\ntotalItems=7"});
    const std::string icon = wait_for_icon();
    ASSERT_FALSE(icon.empty());
    ASSERT_TRUE(wait_until([&] { return !starts().empty(); }, kPatience));
    const int first_worker = starts()[0].pid;
    ASSERT_TRUE(wait_status_written("activeSources=2\nindexedItems=10\ntotalItems=7"));
    ASSERT_TRUE(wait_refreshed());  // the menu shows the worker's figures

    ASSERT_TRUE(open_menu(icon, "1"));
    const Picture running = capture_menu(icon);
    screenshot("tray-menu-en.png");
    keys({"Down", "Down", "Return"});  // Open Orvik, Pause
    // Paused: the worker gets its grace, then it ends.
    ASSERT_TRUE(wait_until([&] { return process_gone(first_worker); }, kPatience));

    // The supervisor saw the pause, so a refresh from now on enables Resume.
    ASSERT_TRUE(wait_refreshed());
    ASSERT_TRUE(open_menu(icon, "3"));
    const Picture paused = capture_menu(icon);
    screenshot("tray-menu-en-paused.png");
    // State, Open, Pause, Resume and Exit; the refresh changed the status line
    // and greyed Pause instead of Resume, and nothing else.
    const auto before = text_bands(running), after = text_bands(paused);
    ASSERT_EQ(before.size(), 5u);
    ASSERT_EQ(after.size(), 5u);
    const bool expect_same[] = {false, true, false, false, true};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(same_band(running, before[i], paused, after[i]), expect_same[i]) << "menu row " << i;
    // Pause is disabled now, so the second step lands on Resume; were Resume
    // still disabled it would land on Exit and end the program.
    keys({"Down", "Down", "Return"});
    ASSERT_TRUE(wait_until([&] { return starts().size() >= 2; }, kPatience));
    EXPECT_FALSE(exit_code_of(*tray));

    ASSERT_TRUE(open_menu(icon, "1"));
    keys({"Up", "Return"});  // Exit, the last item
    // The icon goes first, while the supervisor still gives the worker its grace.
    EXPECT_TRUE(wait_until([&] { return visible_tray_windows().empty(); }, kPatience));
    const int second_worker = starts()[1].pid;
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(process_gone(second_worker));
}

TEST_F(TrayDesktop, SerbianMenuAndNoWordFromAMissingLocale) {
    ASSERT_NO_FATAL_FAILURE(start_notification_area());
    // The same menu twice, in English and then in Serbian, at the same status.
    Picture menus[2];
    const std::vector<std::string> languages[2] = {{"ORVIK_LANGUAGE=en"}, {"LANG=sr_RS.UTF-8"}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(languages[i][0]);
        fs::remove(log);
        std::vector<std::string> env = {"TRAY_FAKE_STATUS_DIR=" + data,
                                        "TRAY_FAKE_STATUS=activeSources=1\\nindexedItems=1234"};
        env.insert(env.end(), languages[i].begin(), languages[i].end());
        start_tray(env);
        const std::string icon = wait_for_icon();
        ASSERT_FALSE(icon.empty());
        // The worker ended, so its status file is whole.
        ASSERT_TRUE(wait_until([&] { return entries_of(read_log(log), "exit").size() == 1; }, kPatience));
        ASSERT_TRUE(wait_refreshed());
        ASSERT_TRUE(open_menu(icon, "3"));
        menus[i] = capture_menu(icon);
        screenshot(i == 0 ? "tray-menu-en-standby.png" : "tray-menu-sr.png");
        keys({"Up", "Return"});
        EXPECT_EQ(wait_exit(), 0);
        // The C library here has no Serbian locale; the program still says nothing.
        EXPECT_EQ(err, "");
    }
    // Every row reads differently: the status label and all four items are Serbian.
    const auto english = text_bands(menus[0]), serbian = text_bands(menus[1]);
    ASSERT_EQ(english.size(), 5u);
    ASSERT_EQ(serbian.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_FALSE(same_band(menus[0], english[i], menus[1], serbian[i])) << "menu row " << i;
}

TEST_F(TrayDesktop, EndOfTheSessionEndsTheTrayAsExitDoes) {
    ASSERT_NO_FATAL_FAILURE(start_notification_area());
    start_tray({"TRAY_FAKE_SLEEP_MS=60000", "TRAY_FAKE_WATCH_STOP_DIR=" + data});
    ASSERT_FALSE(wait_for_icon().empty());
    ASSERT_TRUE(wait_until([&] { return !starts().empty(); }, kPatience));
    // The X server goes away, and with it the notification area.
    ::kill(xvfb->id(), SIGTERM);
    xvfb->wait_for(kPatience);
    xvfb.reset();
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_EQ(err, "");
    // The supervisor held the stop lock while its worker still ran, and the
    // worker, which watches it, ended by itself within its grace.
    EXPECT_EQ(entries_of(read_log(log), "stopping").size(), 1u);
}

TEST_F(TrayDesktop, OpenStartsTheDesktopAppOnlyWhenItWasThereAtStart) {
    ASSERT_NO_FATAL_FAILURE(start_notification_area());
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
    // A menu that opens again proves the loop has handled the choice.
    ASSERT_TRUE(open_menu(icon, "1"));
    keys({"Escape"});
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(exit_code_of(*tray));
    ::kill(tray->id(), SIGTERM);
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(TrayDesktop, StopLockHeldAtStartEndsTheTray) {
    ASSERT_NO_FATAL_FAILURE(start_notification_area());
    fs::create_directories(data);
    LockHolder asker({data + "/" + std::string(orvik::tray::STOP_LOCK_FILE)});
    ASSERT_TRUE(asker.held());
    start_tray({});
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_EQ(err, "");
}

TEST_F(TrayDesktop, FirstRunWithoutDataFolderKeepsRunning) {
    ASSERT_NO_FATAL_FAILURE(start_notification_area());
    data = dir / "new/profile/Orvik";
    start_tray({});
    const std::string icon = wait_for_icon();
    ASSERT_FALSE(icon.empty());
    // Menus that open and close prove the loop keeps turning, probe after probe.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(open_menu(icon, "1"));
        keys({"Escape"});
    }
    ASSERT_TRUE(wait_until([&] { return visible_tray_windows().size() == 1; }, kPatience));
    EXPECT_FALSE(exit_code_of(*tray));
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
    ASSERT_NO_FATAL_FAILURE(start_notification_area());
    write_file(dir / "file", "x");
    data = dir / "file";
    start_tray({});
    // The probe of a stop lock in a folder that cannot exist counts as a stop.
    EXPECT_EQ(wait_exit(), 1);
    EXPECT_EQ(err, "Indexer supervisor could not start.\n");
}

TEST_F(TrayDesktop, IconReturnsWhenTheNotificationAreaIsRecreated) {
    ASSERT_NO_FATAL_FAILURE(start_notification_area());
    start_tray({});
    ASSERT_FALSE(wait_for_icon().empty());
    trayer.reset();  // the notification area goes away
    ASSERT_TRUE(wait_until([&] { return !tray_selection_owned(); }, kPatience));
    ASSERT_NO_FATAL_FAILURE(start_notification_area());
    const std::string icon = wait_for_icon();
    ASSERT_FALSE(icon.empty());
    ASSERT_TRUE(open_menu(icon, "1"));
    keys({"Up", "Return"});
    EXPECT_EQ(wait_exit(), 0);
}
