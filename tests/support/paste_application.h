// The applications people dictate into, as paste targets on a test's own display: Chromium with a
// local page in --app mode (a textarea, a contenteditable or an input), Firefox ESR with the same
// page, and LibreOffice Writer with a new document. Each runs with a profile of its own in `dir`,
// and is ended (by its process id) with the object.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace mx::test {

class DesktopProgram;

enum class Application {
    chromium_textarea,
    chromium_contenteditable,
    chromium_input,
    firefox,
    writer,
};

const char* application_name(Application app);

class PasteApplication {
  public:
    // Returns once its window shows, or it has given up (see started()).
    PasteApplication(Application app, const std::filesystem::path& dir);
    ~PasteApplication();
    PasteApplication(const PasteApplication&) = delete;
    PasteApplication& operator=(const PasteApplication&) = delete;

    bool started() const { return window_ != 0; }
    bool running();
    // Activates its window and puts the cursor into an empty field; false when it would not.
    bool focused_and_empty();
    // The field's whole text. For Writer it is copied to the clipboard to be read (the copy stays
    // there); for the browsers the page writes it into its title.
    std::string text();

  private:
    std::string title() const;

    Application app_;
    std::unique_ptr<DesktopProgram> program_;
    unsigned long window_ = 0;
};

}  // namespace mx::test
