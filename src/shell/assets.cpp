/*
 * Serves the page files compiled into the program: a lookup by exact path, Brotli decompression of
 * one file's stream into a string, and a content type chosen from the path's extension. The three
 * functions share no state; a caller finds a file, decompresses it and labels it by its path.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace mx::shell {

const AssetFile* find_asset(const EmbeddedAssets& assets, std::string_view path) {
    // Linear scan in table order: an entry with a null path is skipped rather than compared, and
    // if paths repeat the first one wins.
    for (std::size_t i = 0; i < assets.count; ++i)
        if (assets.files[i].path && path == assets.files[i].path) return &assets.files[i];
    return nullptr;
}

Result<std::string> decompress_asset(const AssetFile& file) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return err("out of memory");
    std::string out;
    const uint8_t* in = file.data;
    size_t in_left = file.size;
    // Output passes through this fixed 64 KiB stack buffer; each round appends what the decoder
    // wrote, and the loop repeats while the buffer came back full, so a file of any size comes out
    // whole.
    uint8_t buf[65536];
    BrotliDecoderResult r;
    do {
        uint8_t* next = buf;
        size_t out_left = sizeof buf;
        r = BrotliDecoderDecompressStream(st, &in_left, &in, &out_left, &next, nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - out_left);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    // A truncated stream ends the loop with NEEDS_MORE_INPUT and is reported as corrupt, just like
    // a decoder error; the instance is already freed on both paths.
    if (r != BROTLI_DECODER_RESULT_SUCCESS)
        return err(std::string("corrupt page file ") + file.path);
    return out;
}

std::string_view mime_type_for(std::string_view path) {
    auto dot = path.rfind('.');
    // No dot gives an empty extension, which matches nothing; "/assets/App.JS" gives "JS", lowered
    // to "js", so text/javascript.
    std::string ext = dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    struct Entry {
        const char* ext;
        const char* mime;
    };
    static constexpr Entry kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"txt", "text/plain; charset=utf-8"},
        {"wasm", "application/wasm"},
        {"wav", "audio/wav"},
        {"mp3", "audio/mpeg"},
        {"ogg", "audio/ogg"},
    };
    for (const auto& e : kTypes)
        if (ext == e.ext) return e.mime;
    // Any extension not in the table, including one taken from a dotted folder name, falls back to
    // a generic binary type.
    return "application/octet-stream";
}

}  // namespace mx::shell
