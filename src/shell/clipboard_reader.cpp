#include "shell/clipboard_reader.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "common/log.h"

namespace mx::shell {
namespace {

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// An atom's name as it may go into the log: another program chose it.
std::string printable(std::string_view name) {
    std::string out;
    for (unsigned char ch : name.substr(0, 80)) out += ch >= 0x20 && ch < 0x7f ? char(ch) : '?';
    return out;
}

std::string atom_name(GdkAtom atom) {
    gchar* n = gdk_atom_name(atom);
    std::string s = n ? n : "";
    g_free(n);
    return s;
}

bool conversation_target(const std::string& name) {
    // Targets of the selection conversation itself, or asking the owner to do something.
    static constexpr std::string_view kSkipped[] = {
        "TARGETS", "MULTIPLE",         "TIMESTAMP",       "SAVE_TARGETS",
        "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY", "CLIPBOARD_MANAGER"};
    return std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

struct Reading {
    std::vector<std::string> targets;  // in the order the owner offered them
    std::vector<std::optional<SelectionTarget>> answers;
    std::vector<bool> answered;  // the owner answered, with the data or a refusal
    std::size_t pending = 0;
    bool over = false;
    guint timer = 0;
    std::function<void(ClipboardRead)> done;
};

// One request's data: GTK answers each request once, at the latest when it gives up on the
// owner (after tens of seconds), long after a reading has ended.
struct Request {
    std::shared_ptr<Reading> reading;
    std::size_t index;
};

std::string listed(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
}

void end_reading(const std::shared_ptr<Reading>& r) {
    if (r->over) return;
    r->over = true;
    if (r->timer) g_source_remove(r->timer);
    r->timer = 0;
    ClipboardRead read;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < r->targets.size(); ++i) {
        if (!r->answers[i]) {
            if (!r->answered[i]) read.unanswered.push_back(printable(r->targets[i]));
            continue;
        }
        SelectionTarget& o = *r->answers[i];
        if (kept + o.bytes.size() > kClipboardKeptBytes) {
            read.too_large.push_back(printable(o.name));
            continue;
        }
        kept += o.bytes.size();
        read.targets.push_back(std::move(o));
    }
    read.owner_silent = r->targets.empty() && r->pending > 0;
    if (read.owner_silent)
        logf(
            "[paste] The clipboard's owner did not answer within {} s: nothing of the user's "
            "clipboard could be read, so nothing of it comes back after the paste",
            std::chrono::duration<double>(kClipboardReadBound).count());
    else if (!read.unanswered.empty())
        logf(
            "[paste] The clipboard's owner did not answer within {} s: {} could not be read and "
            "will not come back after the paste",
            std::chrono::duration<double>(kClipboardReadBound).count(), listed(read.unanswered));
    if (!read.too_large.empty())
        logf("[paste] {} could not be kept: more than {} MiB of the clipboard in all",
             listed(read.too_large), kClipboardKeptBytes >> 20);
    auto done = std::move(r->done);
    done(std::move(read));
}

void on_target_answer(GtkClipboard*, GtkSelectionData* data, gpointer p) {
    std::unique_ptr<Request> req(static_cast<Request*>(p));
    Reading& r = *req->reading;
    if (r.over) return;
    gint length = -1;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    if (length >= 0 && bytes)
        r.answers[req->index] = SelectionTarget{
            r.targets[req->index], atom_name(gtk_selection_data_get_data_type(data)),
            gtk_selection_data_get_format(data),
            std::string(reinterpret_cast<const char*>(bytes), length)};
    r.answered[req->index] = true;
    if (--r.pending == 0) end_reading(req->reading);
}

void on_targets_answer(GtkClipboard*, GtkSelectionData* data, gpointer p) {
    std::unique_ptr<Request> req(static_cast<Request*>(p));
    Reading& r = *req->reading;
    if (r.over) return;
    r.pending = 0;
    GdkAtom* atoms = nullptr;
    gint n = 0;
    if (gtk_selection_data_get_targets(data, &atoms, &n)) {
        for (gint i = 0; i < n; ++i) {
            std::string name = atom_name(atoms[i]);
            if (conversation_target(name) ||
                std::find(r.targets.begin(), r.targets.end(), name) != r.targets.end())
                continue;
            r.targets.push_back(std::move(name));
        }
        g_free(atoms);
    }
    r.answers.resize(r.targets.size());
    r.answered.resize(r.targets.size());
    r.pending = r.targets.size();
    if (r.pending == 0) return end_reading(req->reading);
    // From the loop's next turn: GTK is not done with the request of the list yet, and the first
    // request made in its answer would be refused at once.
    g_idle_add(
        [](gpointer p) -> gboolean {
            std::unique_ptr<Request> req(static_cast<Request*>(p));
            Reading& r = *req->reading;
            for (std::size_t i = 0; i < r.targets.size() && !r.over; ++i)
                gtk_clipboard_request_contents(clipboard(),
                                               gdk_atom_intern(r.targets[i].c_str(), FALSE),
                                               on_target_answer, new Request{req->reading, i});
            return G_SOURCE_REMOVE;
        },
        req.release());
}

}  // namespace

void read_clipboard(std::function<void(ClipboardRead)> done) {
    auto r = std::make_shared<Reading>();
    r->done = std::move(done);
    r->pending = 1;  // the list of targets
    r->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(kClipboardReadBound.count()),
        [](gpointer p) -> gboolean {
            auto r = *static_cast<std::shared_ptr<Reading>*>(p);
            r->timer = 0;  // ends with this call
            end_reading(r);
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Reading>(r),
        [](gpointer p) { delete static_cast<std::shared_ptr<Reading>*>(p); });
    gtk_clipboard_request_contents(clipboard(), gdk_atom_intern_static_string("TARGETS"),
                                   on_targets_answer, new Request{r, 0});
}

}  // namespace mx::shell
