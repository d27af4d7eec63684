#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace brinova::test {

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace brinova::test
