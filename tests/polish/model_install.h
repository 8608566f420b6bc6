// Puts a generated GGUF model where the catalogue's polish entry expects its file.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "config/models_config.h"
#include "fixtures.h"
#include "model_manager/model_manager.h"

namespace mx::test {

inline fs::path polish_model_path() {
    const PolishModelConfig polish = load_models_config().polish;
    auto p = model_path(polish.model_id, polish.model_file);
    EXPECT_TRUE(p) << p.error();
    return p ? *p : fs::path();
}

// A copy, so a test may replace or damage it.
inline void install_polish_model(std::string_view fixture) {
    const fs::path dest = polish_model_path();
    fs::create_directories(dest.parent_path());
    fs::copy_file(fixture_path(fixture), dest, fs::copy_options::overwrite_existing);
}

}  // namespace mx::test
