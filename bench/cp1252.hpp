// Windows-1252 bytes for the benchmarks' text files.
#pragma once

#include <cstddef>
#include <string>

// UTF-8 text of the Latin-1 range and the euro sign, as Windows-1252 bytes.
inline std::string a_cp1252(const std::string& s) {
    std::string r;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            r.push_back(s[i]);
        } else if (b == 0xE2) {  // € (E2 82 AC)
            r.push_back('\x80');
            i += 2;
        } else {
            const auto c = static_cast<unsigned char>(s[i + 1]);
            r.push_back(static_cast<char>(((b & 0x1F) << 6) | (c & 0x3F)));
            ++i;
        }
    }
    return r;
}
