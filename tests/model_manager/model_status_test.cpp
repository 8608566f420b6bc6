#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "catalogue_fixture.h"
#include "common/paths.h"
#include "config/models_config.h"
#include "model_manager/model_manager.h"
#include "test_support.h"

using namespace mx;
using namespace mx::test;

namespace {

// Creates an empty file, with its folders, to make a model present.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    write_text(p, "");
}

// Folds success and failure into one string, so each case is a single comparison.
std::string status_of(std::string_view id) {
    auto s = get_model_status(id);
    return s ? model_status_text(*s) : "error: " + s.error();
}

}  // namespace

class ModelStatusTest : public ::testing::Test {
  protected:
    test::TempHome home;
};

// Asking for the folder does not create it.
TEST_F(ModelStatusTest, ModelsFolderIsUnderTheDataFolderAndNotCreated) {
    auto dir = models_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, home.path() / ".murmelix/models");
    EXPECT_FALSE(fs::exists(*dir));
    auto p = model_path(kAsrId, kAsrFile);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, home.path() / ".murmelix/models" / kAsrId / kAsrFile);
}

TEST_F(ModelStatusTest, BuiltInListWithNoFiles) {
    auto list = get_available_models();
    EXPECT_EQ(
        serialize_model_infos(list),
        R"j([{"id":"whisper-large-v3-turbo","display_name":"Whisper Large V3 Turbo (99 languages)",)j"
        R"j("languages":["auto"],"size_bytes":574000000,"status":"not_downloaded"},)j"
        R"j({"id":"gemma-4-e4b","display_name":"Gemma 4 E4B (AI Polish)","languages":[],)j"
        R"j("size_bytes":5340000000,"status":"not_downloaded"}])j");
    EXPECT_FALSE(fs::exists(models_folder()));
}

// Presence alone decides: an empty file, a folder and even a link to nothing all count as ready.
TEST_F(ModelStatusTest, AnythingAtThePathCountsAsReady) {
    const fs::path asr = models_folder() / kAsrId / kAsrFile;
    EXPECT_EQ(status_of(kAsrId), "not_downloaded");

    touch(asr);  // an empty file
    EXPECT_EQ(status_of(kAsrId), "ready");
    EXPECT_TRUE(model_file_state(kAsrId, kAsrFile));
    EXPECT_EQ(get_available_models()[0].status, ModelStatus::Ready);
    EXPECT_EQ(get_available_models()[1].status, ModelStatus::NotDownloaded);

    fs::remove(asr);
    EXPECT_EQ(status_of(kAsrId), "not_downloaded");
    fs::create_directories(asr);  // a folder
    EXPECT_EQ(status_of(kAsrId), "ready");

    fs::remove(asr);
    fs::create_symlink("nowhere", asr);  // even a dangling link
    EXPECT_EQ(status_of(kAsrId), "ready");
}

// Case, a leading space and the empty id all make an id unknown. The error echoes the id as given.
TEST_F(ModelStatusTest, IdentifiersMatchExactly) {
    EXPECT_EQ(status_of("Gemma-4-e4b"), "error: Unknown model: Gemma-4-e4b");
    EXPECT_EQ(status_of(" gemma-4-e4b"), "error: Unknown model:  gemma-4-e4b");
    EXPECT_EQ(status_of(""), "error: Unknown model: ");
    EXPECT_EQ(status_of(kPolishId), "not_downloaded");
    touch(models_folder() / kPolishId / kPolishFile);
    EXPECT_EQ(status_of(kPolishId), "ready");

    auto found = find_model_config(kPolishId);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->model_file, kPolishFile);
    EXPECT_EQ(found->size_bytes, 5340000000ULL);
    EXPECT_EQ(found->url, default_models_config().polish.url);
    EXPECT_EQ(find_model_config("x").error(), "Unknown model: x");
}

// Both entries share an id here. Lookup by id answers from the speech entry, whose a.bin is
// missing, so the status is not_downloaded. The list checks each entry's own file, so the polish
// entry is ready.
TEST_F(ModelStatusTest, SharedIdentifierAnswersByTheSpeechEntry) {
    ModelsConfig c = default_models_config();
    c.asr.model_id = "same";
    c.asr.model_file = "a.bin";
    c.polish.model_id = "same";
    c.polish.model_file = "b.gguf";
    write_catalogue(c);
    touch(models_folder() / "same" / "b.gguf");

    EXPECT_EQ(status_of("same"), "not_downloaded");
    EXPECT_EQ(find_model_config("same")->model_file, "a.bin");
    auto list = get_available_models();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].status, ModelStatus::NotDownloaded);
    EXPECT_EQ(list[1].status, ModelStatus::Ready);
}

// After the id changes, the file in the old folder no longer counts and the old id is unknown.
TEST_F(ModelStatusTest, RenamedIdentifierLooksInTheNewFolder) {
    touch(models_folder() / kAsrId / kAsrFile);
    ModelsConfig c = default_models_config();
    c.asr.model_id = "whisper-renamed";
    write_catalogue(c);
    EXPECT_EQ(status_of("whisper-renamed"), "not_downloaded");
    EXPECT_EQ(status_of(kAsrId), "error: Unknown model: whisper-large-v3-turbo");
    auto list = get_available_models();
    EXPECT_EQ(list[0].id, "whisper-renamed");
    EXPECT_EQ(list[0].languages, std::vector<std::string>{"auto"});
    EXPECT_TRUE(list[1].languages.empty());
}

TEST_F(ModelStatusTest, NamesThatAreNotOnePathComponentNeverReachTheFileSystem) {
    // Things that exist above the models folder must not make a model "ready".
    touch(home.path() / "outside.bin");
    // With models/m in place, {".", "m"}, {"m", ""}, {"", "m"} and {"m", ".."} would each name an
    // existing path. {"m", "../../../outside.bin"} would resolve to the touched home/outside.bin.
    fs::create_directories(models_folder() / "m");
    struct Case {
        const char* id;
        const char* file;
    } cases[] = {{"..", "outside.bin"},
                 {"m", "../../../outside.bin"},
                 {"a/b", "x"},
                 {".", "m"},
                 {"m", ""},
                 {"", "m"},
                 {"m", ".."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " / " + c.file);
        EXPECT_FALSE(model_file_state(c.id, c.file));
        EXPECT_FALSE(model_path(c.id, c.file));
    }
    ModelsConfig cfg = default_models_config();
    cfg.asr.model_file = "../../../outside.bin";
    write_catalogue(cfg);
    // A catalogue entry with such a file name reads as not_downloaded rather than as an error.
    EXPECT_EQ(status_of(kAsrId), "not_downloaded");
    EXPECT_EQ(model_path(kAsrId, "../../../outside.bin").error(),
              "Invalid model file name: ../../../outside.bin");
}

TEST(ModelStatusText, StatusValuesAsThePagesSeeThem) {
    EXPECT_STREQ(model_status_text(ModelStatus::NotDownloaded), "not_downloaded");
    EXPECT_STREQ(model_status_text(ModelStatus::Downloading), "downloading");
    EXPECT_STREQ(model_status_text(ModelStatus::Ready), "ready");
}
