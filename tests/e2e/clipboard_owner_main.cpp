// A program that has copied something, as a browser, an image viewer or a file manager does:
// it owns the clipboard with the targets named on its command line and serves them until it
// ends. Usage: murmelix_clipboard_owner [--text TEXT] [--image WxH] [--answer-after MS]
// [TARGET=VALUE | TARGET=@FILE]...
// --text offers TEXT in every text form GTK offers (UTF8_STRING, STRING, text/plain, ...);
// --image a picture of W×H pixels of noise in every image form GTK writes (png, jpeg, tiff, bmp,
// ico ...), encoded when asked for, as image viewers and screenshot tools do; each TARGET is
// served with the bytes of VALUE, or of FILE. Writes "owning the clipboard" to standard error
// once it does, "asked for TARGET" for each request it answers, and "lost the clipboard" when
// another program takes it. With --answer-after it is a busy program: it answers MS milliseconds
// after each request, answering nothing else meanwhile.
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Offer {
    std::string target;
    std::string bytes;
};

std::string text;
std::vector<Offer> offers;
gulong answer_after_ms = 0;
GdkPixbuf* image = nullptr;
constexpr guint kText = G_MAXUINT;
constexpr guint kImage = G_MAXUINT - 1;

// Noise, which no encoding makes much smaller: its size is about what a photo's would be.
GdkPixbuf* noise(int width, int height) {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    guchar* pixels = gdk_pixbuf_get_pixels(p);
    const int stride = gdk_pixbuf_get_rowstride(p);
    guint32 x = 2463534242u;
    for (int y = 0; y < height; ++y)
        for (int i = 0; i < width * 3; ++i) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            pixels[y * stride + i] = static_cast<guchar>(x);
        }
    return p;
}

void on_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
    gchar* name = gdk_atom_name(gtk_selection_data_get_target(data));
    std::fprintf(stderr, "asked for %s\n", name);
    g_free(name);
    if (answer_after_ms > 0) g_usleep(answer_after_ms * 1000);  // busy with something else
    if (info == kImage) {
        gtk_selection_data_set_pixbuf(data, image);
        return;
    }
    if (info == kText) {
        gtk_selection_data_set_text(data, text.data(), static_cast<gint>(text.size()));
        return;
    }
    const Offer& o = offers.at(info);
    gtk_selection_data_set(data, gdk_atom_intern(o.target.c_str(), FALSE), 8,
                           reinterpret_cast<const guchar*>(o.bytes.data()),
                           static_cast<gint>(o.bytes.size()));
}

void on_clear(GtkClipboard*, gpointer) { std::fprintf(stderr, "lost the clipboard\n"); }

}  // namespace

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv)) return 2;
    bool with_text = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--text" && i + 1 < argc) {
            text = argv[++i];
            with_text = true;
            continue;
        }
        int width = 0, height = 0;
        if (a == "--image" && i + 1 < argc &&
            std::sscanf(argv[++i], "%dx%d", &width, &height) == 2) {
            image = noise(width, height);
            continue;
        }
        if (a == "--answer-after" && i + 1 < argc) {
            answer_after_ms = std::stoul(argv[++i]);
            continue;
        }
        const auto eq = a.find('=');
        if (eq == std::string::npos) return 2;
        Offer o{a.substr(0, eq), a.substr(eq + 1)};
        if (!o.bytes.empty() && o.bytes[0] == '@') {
            std::ifstream in(o.bytes.substr(1), std::ios::binary);
            if (!in) return 2;
            o.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        offers.push_back(std::move(o));
    }
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    if (image) gtk_target_list_add_image_targets(list, kImage, TRUE);
    for (guint i = 0; i < offers.size(); ++i)
        gtk_target_list_add(list, gdk_atom_intern(offers[i].target.c_str(), FALSE), 0, i);
    if (with_text) gtk_target_list_add_text_targets(list, kText);
    int n = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n);
    gtk_target_list_unref(list);
    const bool owned =
        gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets,
                                    static_cast<guint>(n), on_get, on_clear, nullptr);
    gtk_target_table_free(targets, n);
    if (!owned) return 1;
    std::fprintf(stderr, "owning the clipboard\n");
    gtk_main();
    return 0;
}
