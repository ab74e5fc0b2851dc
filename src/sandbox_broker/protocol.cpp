/*
 * Turns the broker's one argument into a mode, then reads two things in turn from the shared
 * standard-input reader: a JSON request line and a length-prefixed secret frame. The request text
 * goes through the general JSON reader and is matched first against the tool-server record, then
 * against the single-command record. The frame's payload goes through a small dedicated parser
 * that decodes strings straight into wiping buffers, and then a name and size policy is applied.
 * The line must be read before the frame: the line reader stops at the line feed and leaves the
 * frame's bytes in the shared reader.
 */
#include "protocol.h"

#include <cstring>

#include <orvik/common/json.h>
#include <orvik/common/utf.h>
#include <orvik/common/wipe.h>

#include "std_streams.h"

namespace orvik::broker {

// ---- the mode ------------------------------------------------------------------

std::optional<BrokerMode> parse_mode(int argc, const char* const* argv) {
    // Exactly one argument after the program name is accepted, and a null vector or null entry is
    // a usage failure rather than a crash.
    if (argc != 2 || argv == nullptr || argv[1] == nullptr) return std::nullopt;
    const std::string_view item(argv[1]);
    // Text that is not valid UTF-8 is rejected before any comparison, and the comparisons are
    // exact, so a differently cased argument also yields nullopt.
    if (!utf::is_valid_utf8(item)) return std::nullopt;
    if (item == RECOVER_ARGUMENT) return BrokerMode::Recover;
    if (item == STDIO_BROKER_ARGUMENT) return BrokerMode::StdioBroker;
    if (item == EXEC_SANDBOX_ARGUMENT) return BrokerMode::ExecSandbox;
    return std::nullopt;
}

// ---- the request line ------------------------------------------------------------

namespace {

constexpr std::size_t LAUNCH_REQUEST_ITEMS = 9;
constexpr std::size_t EXEC_REQUEST_ITEMS = 12;

// Both record readers share this required field, which is read as a string-to-string map into
// `out`.
json::Field environment_field(std::map<std::string, std::string>& out) {
    return json::field(
        "environment", [&out](const json::Value& v) { return json::read_string_map(v, out); },
        json::Need::Required);
}

std::optional<LaunchRequest> read_launch_request(const json::Value& v) {
    // An array of any other length is rejected before any field reader runs; other shapes go
    // straight to read_record.
    if (v.is_array() && v.items.size() != LAUNCH_REQUEST_ITEMS) return std::nullopt;
    LaunchRequest r;
    constexpr auto req = json::Need::Required;
    const bool ok = json::read_record(
        v, {
               json::field("protocol", r.protocol, req),
               json::field("serverId", r.server_id, req),
               json::field("executable", r.executable, req),
               json::field("arguments", r.arguments, req),
               json::field("workingDirectory", r.working_directory, json::Need::Optional),
               environment_field(r.environment),
               json::field("allowedReadRoots", r.allowed_read_roots, req),
               json::field("networkAllowlist", r.network_allowlist, req),
               json::field("credentialEnvironmentNames", r.credential_environment_names, req),
           });
    if (!ok) return std::nullopt;
    return r;
}

std::optional<ExecSandboxRequest> read_exec_request(const json::Value& v) {
    if (v.is_array() && v.items.size() != EXEC_REQUEST_ITEMS) return std::nullopt;
    ExecSandboxRequest r;
    constexpr auto req = json::Need::Required;
    // Unlike the launch record, workingDirectory is required here, and maxProcesses is read
    // through read_uint into its 32-bit field.
    const bool ok = json::read_record(
        v, {
               json::field("protocol", r.protocol, req),
               json::field("executable", r.executable, req),
               json::field("arguments", r.arguments, req),
               json::field("workingDirectory", r.working_directory, req),
               json::field("allowedReadRoots", r.allowed_read_roots, req),
               json::field("allowedWriteRoots", r.allowed_write_roots, req),
               environment_field(r.environment),
               json::field("credentialEnvironmentNames", r.credential_environment_names, req),
               json::field("wallClockTimeoutMs", r.wall_clock_timeout_ms, req),
               json::field("maxMemoryBytes", r.max_memory_bytes, req),
               json::field(
                   "maxProcesses", [&r](const json::Value& x) { return json::read_uint(x, r.max_processes); },
                   req),
               json::field("maxOutputBytes", r.max_output_bytes, req),
           });
    if (!ok) return std::nullopt;
    return r;
}

}  // namespace

// The launch record is tried before the exec record, so a value that fits both becomes a
// LaunchRequest; text that is not JSON, or fits neither record, gives nullopt.
std::optional<BrokerRequest> parse_request_text(std::string_view json_text) {
    const std::optional<json::Value> value = json::parse(json_text, json::MAX_NESTING);
    if (!value) return std::nullopt;
    if (auto launch = read_launch_request(*value)) return BrokerRequest{std::move(*launch)};
    if (auto exec = read_exec_request(*value)) return BrokerRequest{std::move(*exec)};
    return std::nullopt;
}

Result<BrokerRequest> read_request() {
    SecretString line;
    line.reserve(4096);
    {
        // Bytes are taken one at a time under the reader's lock, so nothing past the line feed is
        // consumed and the secret frame stays available to read_secret_frame.
        StdinReader::Lock in(standard_input());
        for (;;) {
            char c = 0;
            const ReadStatus st = in.read_byte(c);
            if (st == ReadStatus::Error) return fail(REQUEST_READ_FAILED);
            // An unterminated last line is still parsed; REQUEST_MISSING comes only when input
            // ends before any byte was collected.
            if (st == ReadStatus::End) {
                if (line.empty()) return fail(REQUEST_MISSING);
                break;
            }
            if (c == '\n') break;
            // The limit is checked before each append, so a line of exactly 1,048,576 bytes is
            // accepted and one more byte fails; a trailing carriage return counts toward the
            // limit.
            if (line.size() >= MAX_REQUEST_LINE_BYTES) return fail(REQUEST_TOO_LARGE);
            line.push_back(c);
        }
    }
    // One carriage return before the line feed is dropped, so CRLF input parses the same as LF
    // input.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::optional<BrokerRequest> request = parse_request_text(line.view());
    if (!request) return fail(REQUEST_INVALID_JSON);
    return std::move(*request);
}

// ---- the secret frame ------------------------------------------------------------------

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A small JSON reader for the payload alone: strings are decoded straight into
// wiping buffers, so no stray copy of a secret is left by a general parser.
class PayloadParser {
public:
    explicit PayloadParser(std::string_view text) : s_(text) {}

    // Only one flat object of string names and string values is accepted. Members go into `out` as
    // they are read, so on failure earlier members are still in `out` and the caller must clear
    // them.
    bool parse(SecretMap& out) {
        skip_space();
        if (!take('{')) return false;
        skip_space();
        // An empty object yields an empty map, which apply_secret_policy also lets through.
        if (take('}')) return finish();
        for (;;) {
            SecretString name;
            if (!string(name)) return false;
            skip_space();
            if (!take(':')) return false;
            skip_space();
            SecretString value;
            if (!string(value)) return false;
            out.insert(std::string(name.view()), std::move(value));
            skip_space();
            if (take(',')) {
                skip_space();
                continue;
            }
            if (take('}')) return finish();
            return false;
        }
    }

private:
    // Only whitespace may follow the closing brace; any other trailing byte fails the payload.
    bool finish() {
        skip_space();
        return i_ == s_.size();
    }
    void skip_space() {
        while (i_ < s_.size() && is_json_space(s_[i_])) ++i_;
    }
    bool take(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool hex4(std::uint32_t& out) {
        // i_ never exceeds the size, so this subtraction cannot wrap.
        if (s_.size() - i_ < 4) return false;
        std::uint32_t v = 0;
        // Each digit shifts the value left four bits, in either case; for example "00e9" gives
        // 0xE9.
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        out = v;
        return true;
    }
    static void append_utf8(SecretString& out, std::uint32_t cp) {
        char b[4];
        std::size_t n = 0;
        // For example U+00E9 takes the two-byte branch: 0xC0|(0xE9>>6) is 0xC3 and
        // 0x80|(0xE9&0x3F) is 0xA9.
        if (cp < 0x80) {
            b[n++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            b[n++] = static_cast<char>(0xC0 | (cp >> 6));
            b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            b[n++] = static_cast<char>(0xE0 | (cp >> 12));
            b[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            b[n++] = static_cast<char>(0xF0 | (cp >> 18));
            b[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            b[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            b[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        out.append(std::string_view(b, n));
        secure_wipe(b, sizeof b);
    }
    bool string(SecretString& out) {
        if (!take('"')) return false;
        for (;;) {
            if (i_ >= s_.size()) return false;
            const char c = s_[i_++];
            if (c == '"') return true;
            // Raw control bytes fail, while bytes of 0x80 and above pass through unchecked because
            // the caller has already validated the payload as UTF-8.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i_ >= s_.size()) return false;
            const char e = s_[i_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t lo = 0;
                        if (!take('\\') || !take('u') || !hex4(lo)) return false;
                        if (lo < 0xDC00 || lo > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// Names must start with an uppercase ASCII letter or underscore, then continue with those or
// digits; lowercase letters never pass.
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

Result<SecretMap> parse_secret_payload(std::string_view payload) {
    SecretMap map;
    if (!utf::is_valid_utf8(payload)) return fail(SECRET_FRAME_INVALID);
    PayloadParser parser(payload);
    if (!parser.parse(map)) {
        map.clear();
        return fail(SECRET_FRAME_INVALID);
    }
    return map;
}

Status apply_secret_policy(const SecretMap& secrets) {
    // At most 64 secrets; each name is 1 to 128 bytes of name characters and each value 1 to 8,192
    // bytes.
    if (secrets.size() > MAX_SECRETS) return fail(SECRET_POLICY_REJECTED);
    for (const auto& [name, value] : secrets) {
        if (name.empty() || !is_name_start(name[0])) return fail(SECRET_POLICY_REJECTED);
        for (std::size_t i = 1; i < name.size(); ++i) {
            if (!is_name_char(name[i])) return fail(SECRET_POLICY_REJECTED);
        }
        if (name.size() > MAX_SECRET_NAME_BYTES) return fail(SECRET_POLICY_REJECTED);
        if (value.empty() || value.size() > MAX_SECRET_VALUE_BYTES) return fail(SECRET_POLICY_REJECTED);
        // a NUL would end the child's environment entry early and start another
        if (value.view().find('\0') != std::string_view::npos) return fail(SECRET_POLICY_REJECTED);
    }
    return {};
}

Result<SecretMap> read_secret_frame() {
    StdinReader::Lock in(standard_input());
    unsigned char header[4];
    // One lock spans header and payload, so no other reader can take bytes between them.
    if (in.read_exact(reinterpret_cast<char*>(header), sizeof header) != ReadStatus::Ok) {
        return fail(SECRET_FRAME_HEADER);
    }
    // The header is a big-endian length; for example 00 00 01 00 gives 256.
    const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                 (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    // The wrapping subtraction turns both bounds into one comparison that passes only 2 through
    // 65,536: 1 becomes 0xFFFFFFFF and fails, 65,536 becomes 65,534 and passes, 65,537 becomes
    // 65,535 and fails.
    if (static_cast<std::uint32_t>(length - SECRET_FRAME_MIN_BYTES) >=
        SECRET_FRAME_MAX_BYTES - SECRET_FRAME_MIN_BYTES + 1) {
        return fail(SECRET_FRAME_SIZE);
    }
    SecretString payload;
    payload.resize(length);
    const ReadStatus st = in.read_exact(payload.data(), length);
    // the reader's buffer held the same bytes
    in.wipe_consumed();
    // The status is checked only after the reader's copy is wiped, so a truncated frame also
    // leaves nothing behind there.
    if (st != ReadStatus::Ok) return fail(SECRET_FRAME_TRUNCATED);
    Result<SecretMap> secrets = parse_secret_payload(payload.view());
    // The raw payload is wiped whether or not parsing succeeded; decoded values now live only in
    // the map.
    secure_wipe(payload.data(), payload.size());
    if (!secrets.ok()) return secrets;
    // A rejected map is cleared before the error is returned.
    if (Status policy = apply_secret_policy(*secrets); !policy) {
        secrets->clear();
        return policy.error();
    }
    return secrets;
}

}  // namespace orvik::broker
