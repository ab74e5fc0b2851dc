// Stage and apply-staged end to end: real packaged releases, a real HTTPS
// chunk store on 127.0.0.1, real curl, a real application that acknowledges.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stager.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int exit_code = -1;
    std::string err;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

std::string shell(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    char buf[4096];
    while (f && std::fgets(buf, sizeof buf, f)) out += buf;
    if (f) pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Runs the built updater with extra environment entries; captures standard error.
Outcome run_updater(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv_s{ORVIK_UPDATER_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("ORVIK_", 0) == 0) continue;
        env_s.push_back(entry);
    }
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipe_fd[1], 2);
    posix_spawn_file_actions_addclose(&fa, pipe_fd[0]);
    pid_t pid;
    Outcome run;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) return run;
    posix_spawn_file_actions_destroy(&fa);
    close(pipe_fd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fd[0], buf, sizeof buf)) > 0) run.err.append(buf, static_cast<std::size_t>(n));
    close(pipe_fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

const char* HEALTHY_APP = "#!/bin/sh\n[ \"$1\" = --update-health-token ] && [ \"$3\" = --update-health-dir ] || exit 3\n"
                          "echo \"$(pwd)\" > \"$4/../health-args\"\ntouch \"$4/$2.ok\"\nexit 0\n";
const char* DYING_APP = "#!/bin/sh\nexit 2\n";
const char* DIR_ACK_APP = "#!/bin/sh\nmkdir \"$4/$2.ok\"\nsleep 200\n";

class StageApply : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/orvik-stage-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const std::string d = dir_.string();
        // Signing key and its public key, as the host's build would hold them.
        shell("openssl genpkey -algorithm ed25519 -out " + d + "/k.pem 2>/dev/null");
        shell("openssl pkey -in " + d + "/k.pem -outform DER 2>/dev/null | base64 -w0 > " + d + "/signing.key");
        verify_key_ = shell("openssl pkey -in " + d + "/k.pem -pubout -outform DER 2>/dev/null | base64 -w0");
        ASSERT_FALSE(verify_key_.empty());
        shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
              "-addext subjectAltName=IP:127.0.0.1 -keyout " + d + "/tls.key -out " + d + "/tls.crt 2>/dev/null");
        fs::create_directories(dir_ / "served");
        server_ = fork();
        if (server_ == 0) {
            const std::string script = std::string(ORVIK_SOURCE_DIR) + "/tests/updater/tools/https_chunk_server.py";
            // Debian's interpreter when there is one: it starts faster than a shim on PATH.
            const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
            execlp(python, python, script.c_str(), (d + "/served").c_str(), (d + "/tls.crt").c_str(),
                   (d + "/tls.key").c_str(), (d + "/port").c_str(), (d + "/requests.log").c_str(), nullptr);
            _exit(127);
        }
        // A loaded machine can take seconds to start the interpreter.
        for (int i = 0; i < 2400 && !fs::exists(dir_ / "port") && waitpid(server_, nullptr, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ASSERT_TRUE(fs::exists(dir_ / "port"));
        base_url_ = "https://127.0.0.1:" + read_file(dir_ / "port") + "/chunks/";
        env_ = {{"ORVIK_UPDATE_VERIFY_KEY", verify_key_}, {"ORVIK_UPDATE_SIGNING_KEY", d + "/signing.key"}};
        setenv("CURL_CA_BUNDLE", (d + "/tls.crt").c_str(), 1);
    }
    void TearDown() override {
        if (server_ > 0) {
            kill(server_, SIGKILL);
            waitpid(server_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Packages a tree; returns the manifest path (its signature is beside it).
    fs::path package(const std::string& name, const std::string& version, const std::map<std::string, std::string>& files) {
        const fs::path tree = dir_ / ("tree-" + name);
        for (const auto& [path, data] : files) write_file(tree / path, data);
        fs::create_directories(dir_ / "chunks");
        auto env = env_;
        env["ORVIK_UPDATE_VERSION"] = version;
        env["ORVIK_UPDATE_CHANNEL"] = "stable";
        const fs::path manifest = dir_ / (name + ".json");
        const Outcome r = run_updater({"packager", tree.string(), manifest.string(), (dir_ / "chunks").string()}, env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return manifest;
    }
    void publish() {
        for (const auto& e : fs::directory_iterator(dir_ / "chunks")) {
            fs::copy_file(e.path(), dir_ / "served" / e.path().filename(), fs::copy_options::skip_existing);
        }
    }
    Outcome stage(const fs::path& manifest, const std::string& base, const std::string& current = "1.0.0") {
        return run_updater({"stage", manifest.string(), manifest.string() + ".sig", (dir_ / "cache").string(),
                            (dir_ / "staging").string(), base, current, (dir_ / "app").string()},
                           env_);
    }
    Outcome apply(const fs::path& manifest, const std::string& label = "2.0.0", const std::string& pid = "0") {
        return run_updater({"apply-staged", (dir_ / "app").string(), (dir_ / "staging").string(), manifest.string(),
                            manifest.string() + ".sig", pid, "0", "bin/app", label},
                           env_);
    }
    std::set<std::string> requested() {
        std::set<std::string> names;
        std::istringstream in(read_file(dir_ / "requests.log"));
        for (std::string line; std::getline(in, line);) names.insert(line.substr(line.rfind('/') + 1));
        return names;
    }
    static std::string random_bytes(std::size_t n, unsigned seed) {
        std::mt19937 rng(seed);
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    }
    // Release 1 installed; release 2 shares a.txt and most of big.bin with it.
    fs::path two_releases(const char* app2 = HEALTHY_APP) {
        const std::string big = random_bytes(600000, 1);
        std::string big2 = big;
        big2.replace(590000, 100, random_bytes(100, 2));
        package("r1", "1.0.0", {{"a.txt", "same\n"}, {"big.bin", big}, {"bin/app", HEALTHY_APP}});
        fs::copy(dir_ / "tree-r1", dir_ / "app", fs::copy_options::recursive);
        const fs::path m2 = package("r2", "2.0.0", {{"a.txt", "same\n"}, {"big.bin", big2}, {"new.txt", "new\n"},
                                                    {"empty", ""}, {"bin/app", app2}});
        publish();
        return m2;
    }

    fs::path dir_;
    pid_t server_ = -1;
    std::string verify_key_, base_url_;
    std::map<std::string, std::string> env_;
};

TEST_F(StageApply, RoundTripDownloadsOnlyNewChunksAndKeepsRollback) {
    const fs::path m2 = two_releases();
    Outcome r = stage(m2, base_url_);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err.empty());
    EXPECT_TRUE(fs::exists(dir_ / "staging" / ".verified-seal"));
    EXPECT_EQ(read_file(dir_ / "staging" / "new.txt"), "new\n");
    EXPECT_EQ(read_file(dir_ / "staging" / "big.bin"), read_file(dir_ / "tree-r2" / "big.bin"));
    // Only chunks that release 1 lacks were fetched; the cache held the rest.
    const auto fetched = requested();
    EXPECT_FALSE(fetched.empty());
    for (const auto& name : fetched) {
        EXPECT_TRUE(fs::exists(dir_ / "cache" / name)) << name;
        EXPECT_EQ(read_file(m2).find(name.substr(0, 64)) != std::string::npos, true);
    }
    const std::string r1_manifest = read_file(dir_ / "r1.json");
    for (const auto& name : fetched) EXPECT_EQ(r1_manifest.find(name.substr(0, 64)), std::string::npos) << name;

    // A sealed staging directory for the same manifest: success, nothing fetched.
    fs::remove(dir_ / "requests.log");
    r = stage(m2, base_url_);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(dir_ / "requests.log"));

    r = apply(m2);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir_ / "app" / "new.txt"), "new\n");
    EXPECT_TRUE(fs::exists(dir_ / "app" / ".verified-seal"));
    EXPECT_EQ(read_file(dir_ / "app.rollback-2.0.0" / "big.bin"), read_file(dir_ / "tree-r1" / "big.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "staging"));
    EXPECT_EQ(read_file(dir_ / "health-args"), fs::canonical(dir_ / "app").string() + "\n");
    for (const auto& e : fs::directory_iterator(dir_)) {
        EXPECT_EQ(e.path().filename().string().rfind(".orvik-update-health-", 0), std::string::npos);
    }

    // The same label again: refused before anything moves.
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    r = apply(m2);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "ROLLBACK_PATH_EXISTS\n");
    EXPECT_TRUE(fs::exists(dir_ / "staging" / ".verified-seal"));
}

TEST_F(StageApply, StageRefusals) {
    const fs::path m2 = two_releases();
    struct Case {
        std::string base, current, code;
    };
    const Case cases[] = {
        {base_url_, "2.0.0", "VERSION_NOT_NEWER\n"},
        {base_url_, "2.0", "VERSION_INVALID\n"},
        {"http://127.0.0.1/chunks/", "1.0.0", "HTTPS_REQUIRED\n"},
        {"https://user@127.0.0.1/", "1.0.0", "CHUNK_BASE_URL_INVALID\n"},
        {"https://127.0.0.1:" + read_file(dir_ / "port") + "/missing/", "1.0.0", "CHUNK_DOWNLOAD_FAILED\n"},
    };
    for (const auto& c : cases) {
        const Outcome r = stage(m2, c.base, c.current);
        EXPECT_EQ(r.exit_code, 1) << c.base;
        EXPECT_EQ(r.err, c.code) << c.base;
    }
    EXPECT_FALSE(fs::exists(dir_ / "staging" / ".verified-seal"));
    for (const auto& e : fs::directory_iterator(dir_ / "cache")) {
        EXPECT_EQ(e.path().extension(), ".zst") << e.path();  // no download or temporary left
    }
}

TEST_F(StageApply, RedirectIsRefused) {
    const fs::path m2 = two_releases();
    const Outcome r = stage(m2, "https://127.0.0.1:" + read_file(dir_ / "port") + "/redirect/chunks");
    EXPECT_EQ(r.err, "CHUNK_DOWNLOAD_FAILED\n");
}

// A named pipe in the cache in place of an object is read as what it holds
// (nothing), never waited on.
TEST_F(StageApply, PipeInTheCacheDoesNotStallTheCommand) {
    const fs::path m2 = two_releases();
    const std::string r1 = read_file(dir_ / "r1.json");
    fs::create_directories(dir_ / "cache");
    int pipes = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "served")) {
        const std::string name = e.path().filename().string();
        if (r1.find(name.substr(0, 64)) != std::string::npos) continue;
        ASSERT_EQ(mkfifo((dir_ / "cache" / name).c_str(), 0600), 0);
        ++pipes;
    }
    ASSERT_GT(pipes, 0);
    const Outcome r = stage(m2, base_url_);
    EXPECT_EQ(r.err, "CHUNK_CORRUPT\n");
}

TEST_F(StageApply, CorruptObjectStaysUntilRemoved) {
    const fs::path m2 = two_releases();
    std::vector<fs::path> served;
    for (const auto& e : fs::directory_iterator(dir_ / "served")) served.push_back(e.path());
    // Corrupt every served object: the installed ones come from the cache anyway.
    for (const auto& p : served) write_file(p, "not a zstd frame");
    Outcome r = stage(m2, base_url_);
    EXPECT_EQ(r.err, "CHUNK_CORRUPT\n");
    fs::remove(dir_ / "requests.log");
    r = stage(m2, base_url_);
    EXPECT_EQ(r.err, "CHUNK_CORRUPT\n");
    EXPECT_FALSE(fs::exists(dir_ / "requests.log"));  // read from the cache, not fetched again
    publish();
    for (const auto& e : fs::directory_iterator(dir_ / "chunks")) {
        fs::copy_file(e.path(), dir_ / "served" / e.path().filename(), fs::copy_options::overwrite_existing);
    }
    for (const auto& e : fs::directory_iterator(dir_ / "cache")) {
        if (read_file(e.path()) == "not a zstd frame") fs::remove(e.path());
    }
    r = stage(m2, base_url_);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(StageApply, StagingDirectoryRules) {
    const fs::path m2 = two_releases();
    write_file(dir_ / "staging" / "foreign.txt", "x");
    Outcome r = stage(m2, base_url_);
    EXPECT_EQ(r.err, "STAGING_PATH_INVALID\n");
    EXPECT_TRUE(fs::exists(dir_ / "staging" / "foreign.txt"));
    fs::remove(dir_ / "staging" / "foreign.txt");
    write_file(dir_ / "staging" / "new.txt", "partial");  // an unsealed partial tree is rebuilt
    r = stage(m2, base_url_);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir_ / "staging" / "new.txt"), "new\n");

    // A seal that belongs to another manifest is refused and left as it is.
    const std::string seal = read_file(dir_ / "staging" / ".verified-seal");
    std::string other = seal;
    other.replace(other.find("manifest_sha256\":\"") + 18, 4, "0000");
    write_file(dir_ / "staging" / ".verified-seal", other);
    r = stage(m2, base_url_);
    EXPECT_EQ(r.err, "SEAL_INVALID\n");
    EXPECT_EQ(read_file(dir_ / "staging" / ".verified-seal"), other);
    r = apply(m2);
    EXPECT_EQ(r.err, "STAGED_RELEASE_INVALID\n");
    EXPECT_EQ(read_file(dir_ / "app" / "big.bin"), read_file(dir_ / "tree-r1" / "big.bin"));

    // An extra file in a sealed tree makes apply refuse before anything moves.
    write_file(dir_ / "staging" / ".verified-seal", seal);
    write_file(dir_ / "staging" / "sub" / "extra", "");
    r = apply(m2);
    EXPECT_EQ(r.err, "STAGED_RELEASE_INVALID\n");
    EXPECT_TRUE(fs::exists(dir_ / "staging" / "sub" / "extra"));
    EXPECT_FALSE(fs::exists(dir_ / "app.rollback-2.0.0"));
}

// A sealed staging directory is checked again from scratch; the check's own
// code is what stage reports.
TEST_F(StageApply, SealedStagingIsCheckedFileByFile) {
    const fs::path m2 = two_releases();
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    const fs::path staging = dir_ / "staging", pristine = dir_ / "pristine";
    fs::copy(staging, pristine, fs::copy_options::recursive);
    const std::string seal = read_file(staging / ".verified-seal");
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* err;
    };
    const Case cases[] = {
        {"extra key", [&] { write_file(staging / ".verified-seal", seal.substr(0, seal.size() - 1) + ",\"x\":[1]}"); }, ""},
        {"capital key", [&] {
             std::string s = seal;
             s.replace(s.find("schema"), 6, "Schema");
             write_file(staging / ".verified-seal", s);
         }, "SEAL_INVALID\n"},
        {"16384 bytes", [&] { write_file(staging / ".verified-seal", seal + std::string(16384 - seal.size(), ' ')); }, ""},
        {"16385 bytes", [&] { write_file(staging / ".verified-seal", seal + std::string(16385 - seal.size(), ' ')); },
         "SEAL_INVALID\n"},
        {"seal is a link", [&] {
             fs::rename(staging / ".verified-seal", dir_ / "seal-copy");
             fs::create_symlink(dir_ / "seal-copy", staging / ".verified-seal");
         }, "SEAL_INVALID\n"},
        {"file is a link", [&] {
             fs::rename(staging / "new.txt", dir_ / "new-copy");
             fs::create_symlink(dir_ / "new-copy", staging / "new.txt");
         }, "STAGED_FILE_INVALID\n"},
        {"file changed", [&] { write_file(staging / "new.txt", "NEW\n"); }, "STAGED_FILE_INVALID\n"},
        {"file missing", [&] { fs::remove(staging / "a.txt"); }, "STAGED_FILE_MISSING\n"},
        {"empty folder", [&] { fs::create_directories(staging / "x" / "y"); }, ""},
        {"extra empty file", [&] { write_file(staging / "x" / "y", ""); }, "STAGING_TREE_INVALID\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(staging);
        fs::copy(pristine, staging, fs::copy_options::recursive);
        c.change();
        const Outcome r = stage(m2, base_url_);
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.exit_code, *c.err ? 1 : 0) << c.what;
    }
}

TEST_F(StageApply, InstanceThatExitsWithoutAcknowledgingIsRolledBack) {
    const fs::path m2 = two_releases(DYING_APP);
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    const Outcome r = apply(m2);
    EXPECT_EQ(r.err, "HEALTH_PROCESS_EXITED\n");
    EXPECT_EQ(read_file(dir_ / "app" / "big.bin"), read_file(dir_ / "tree-r1" / "big.bin"));
    EXPECT_FALSE(fs::exists(dir_ / "app.rollback-2.0.0"));
    int failed = 0, health = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("app.failed-", 0) == 0) {
            ++failed;
            EXPECT_EQ(name.size(), 11u + 64u);
            EXPECT_TRUE(fs::exists(e.path() / "new.txt"));
        }
        if (name.rfind(".orvik-update-health-", 0) == 0) ++health;
    }
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(health, 0);
}

TEST_F(StageApply, AcknowledgementThatIsAFolderTimesOut) {
    const fs::path m2 = two_releases(DIR_ACK_APP);
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    const Outcome r = apply(m2);
    EXPECT_EQ(r.err, "HEALTH_TIMEOUT\n");
    EXPECT_EQ(read_file(dir_ / "app" / "big.bin"), read_file(dir_ / "tree-r1" / "big.bin"));
}

TEST_F(StageApply, RunningApplicationBlocksTheSwap) {
    const fs::path m2 = two_releases();
    ASSERT_EQ(stage(m2, base_url_).exit_code, 0);
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        execlp("sleep", "sleep", "60", nullptr);
        _exit(127);
    }
    const Outcome r = apply(m2, "2.0.0", std::to_string(sleeper));
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    EXPECT_EQ(r.err, "PROCESS_EXIT_TIMEOUT\n");
    EXPECT_TRUE(fs::exists(dir_ / "staging" / ".verified-seal"));
    EXPECT_FALSE(fs::exists(dir_ / "app.rollback-2.0.0"));
}

TEST(ChunkBaseUrl, Normalisation) {
    using orvik::updater::normalize_chunk_base_url;
    struct Case {
        const char* in;
        const char* out;  // or the code
    };
    const Case cases[] = {
        {"HTTPS://Host.example/a//", "https://Host.example/a/"},
        {"https://h", "https://h/"},
        {"https://[::1]:443/x", "https://[::1]:443/x/"},
        {"https://[]/", "https://[]/"},
        // The port's "+" passes the port rule but not the authority's character set.
        {"https://h:+443/", "CHUNK_BASE_URL_INVALID"},
        {"https://h:65535/", "https://h:65535/"},
        {"https://h/\xC3\xA9/", "https://h/\xC3\xA9/"},
        {"ftp://h/", "HTTPS_REQUIRED"},
        {"h/x", "HTTPS_REQUIRED"},
        {"https://u@h/", "CHUNK_BASE_URL_INVALID"},
        {"https://h/?q", "CHUNK_BASE_URL_INVALID"},
        {"https://h/a#f", "CHUNK_BASE_URL_INVALID"},
        {"https://h/%41", "CHUNK_BASE_URL_INVALID"},
        {"https://h/./a", "CHUNK_BASE_URL_INVALID"},
        {"https://h/a/..", "CHUNK_BASE_URL_INVALID"},
        {"https://h:0/", "CHUNK_BASE_URL_INVALID"},
        {"https://h:65536/", "CHUNK_BASE_URL_INVALID"},
        {"https://h:/", "CHUNK_BASE_URL_INVALID"},
        {"https://a..b/", "CHUNK_BASE_URL_INVALID"},
        {"https://a./", "CHUNK_BASE_URL_INVALID"},
        {"https://a_b/", "CHUNK_BASE_URL_INVALID"},
        {"https://[::g]/", "CHUNK_BASE_URL_INVALID"},
        {"https:///x", "CHUNK_BASE_URL_INVALID"},
        {"https://h/a b", "CHUNK_BASE_URL_INVALID"},
    };
    for (const auto& c : cases) {
        const auto r = normalize_chunk_base_url(c.in);
        EXPECT_EQ(r ? *r : std::string(r.error().text), c.out) << c.in;
    }
}

}  // namespace
