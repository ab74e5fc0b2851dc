// Writes N bytes of JSON-lines-like text (100-byte lines) to standard output
// in 64 KiB writes, as a busy tool server would.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    unsigned long long left = std::strtoull(argv[1], nullptr, 10);
    std::string block;
    while (block.size() < 65536) {
        std::string line(99, 'x');
        line.replace(0, 10, "{\"seq\":42,");
        block += line + "\n";
    }
    block.resize(65536);
    while (left > 0) {
        const std::size_t n = left < block.size() ? static_cast<std::size_t>(left) : block.size();
        const ssize_t w = ::write(1, block.data(), n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        left -= static_cast<unsigned long long>(w);
    }
    return 0;
}
