// The page files compiled into the program: one Brotli stream per file, looked up by path,
// and the content-security hashes of the three page scripts.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mx::shell {

struct AssetFile {
    const char* path;           // "/index.html", "/assets/…"
    const unsigned char* data;  // Brotli stream
    std::size_t size;
};

struct EmbeddedAssets {
    const AssetFile* files = nullptr;
    std::size_t count = 0;
    // "'sha256-…'" of the settings module, the recorder module and the shared module.
    std::array<const char*, 3> script_hashes{"", "", ""};
};

// The product's pages (generated from the pages' build).
extern const EmbeddedAssets kProductAssets;

const AssetFile* find_asset(const EmbeddedAssets& assets, std::string_view path);

// The file's bytes as built.
Result<std::string> decompress_asset(const AssetFile& file);

// MIME type by the file name's extension; text types carry charset=utf-8.
std::string_view mime_type_for(std::string_view path);

}  // namespace mx::shell
