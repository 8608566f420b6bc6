// The built-in model names and a catalogue writer shared by the model tests.
#pragma once

#include "common/paths.h"
#include "config/models_config.h"
#include "test_support.h"

namespace mx::test {

inline const char* kAsrId = "whisper-large-v3-turbo";
inline const char* kAsrFile = "ggml-large-v3-turbo-q5_0.bin";
inline const char* kPolishId = "gemma-4-e4b";
inline const char* kPolishFile = "gemma-4-E4B-it-Q4_K_M.gguf";

// Writes `c` as ~/.murmelix/models.json of the current HOME.
inline void write_catalogue(const ModelsConfig& c) {
    fs::path dir = *home_dir() / ".murmelix";
    fs::create_directories(dir);
    write_text(dir / "models.json", serialize_models_config_pretty(c));
}

inline fs::path models_folder() { return *home_dir() / ".murmelix/models"; }

}  // namespace mx::test
