/*
 * Reads a whole file's bytes into a string through its stream buffer.
 */
#include "helpers.h"

#include <fstream>
#include <sstream>

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
