// What several unit tests share.
#pragma once

#include <filesystem>
#include <string>

// The whole file, empty when it cannot be read.
std::string readFile(const std::filesystem::path& p);
