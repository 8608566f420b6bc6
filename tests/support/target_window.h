// The application a test pastes into: a GTK window with one text field that has the focus.
// Needs GTK started on the test's display.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "main_loop.h"
#include "window_focus.h"

namespace mx::test {

struct TargetOptions {
    // How long the field waits after Ctrl+V before it asks for the clipboard, as a busy
    // application does; none: it never asks (Ctrl+V means nothing to it).
    std::optional<std::chrono::milliseconds> paste_delay = std::chrono::milliseconds(0);
    // After the delay it also waits until this holds (checked as the loop turns), so a test
    // can order its ask after another program's doing. (Its initializer lets a designated
    // initializer leave it out without a warning.)
    std::function<bool()> ask_once = {};
};

class TargetWindow {
  public:
    explicit TargetWindow(TargetOptions options = {}) : options_(options) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), "paste target");
        gtk_window_move(GTK_WINDOW(window_), 20, 20);
        entry_ = gtk_entry_new();
        gtk_container_add(GTK_CONTAINER(window_), entry_);
        g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key), this);
        if (options_.paste_delay != std::chrono::milliseconds(0))
            g_signal_connect(entry_, "paste-clipboard", G_CALLBACK(on_paste), this);
        gtk_widget_show_all(window_);
        wait_on_loop([&] { return gtk_widget_get_mapped(window_); });
    }
    ~TargetWindow() {
        if (timer_) g_source_remove(timer_);
        gtk_widget_destroy(window_);
    }
    TargetWindow(const TargetWindow&) = delete;
    TargetWindow& operator=(const TargetWindow&) = delete;

    // Gives the text field the keyboard focus; false when it did not get it in time.
    bool focus() {
        gtk_widget_grab_focus(entry_);
        return give_keyboard(window_, [&] { return has_focus(); });
    }
    bool has_focus() const {
        return gtk_window_has_toplevel_focus(GTK_WINDOW(window_)) && gtk_widget_has_focus(entry_);
    }
    std::string text() const { return gtk_entry_get_text(GTK_ENTRY(entry_)); }
    void clear() { gtk_entry_set_text(GTK_ENTRY(entry_), ""); }
    GtkWidget* window() const { return window_; }
    // How many Ctrl+V presses the field has seen (slow or silent fields only).
    int pastes_asked() const { return pastes_; }
    // How many presses of the V key reached the window, with any modifiers.
    int v_presses() const { return v_presses_; }

  private:
    static gboolean on_key(GtkWidget*, GdkEventKey* key, gpointer data) {
        if (key->keyval == GDK_KEY_v || key->keyval == GDK_KEY_V)
            ++static_cast<TargetWindow*>(data)->v_presses_;
        return FALSE;
    }
    static void on_paste(GtkEntry* entry, gpointer data) {
        auto* self = static_cast<TargetWindow*>(data);
        g_signal_stop_emission_by_name(entry, "paste-clipboard");
        ++self->pastes_;
        if (!self->options_.paste_delay || self->timer_) return;
        self->timer_ = g_timeout_add(static_cast<guint>(self->options_.paste_delay->count()),
                                     ask_for_clipboard, self);
    }
    static gboolean ask_for_clipboard(gpointer data) {
        auto* self = static_cast<TargetWindow*>(data);
        if (self->options_.ask_once && !self->options_.ask_once()) {
            self->timer_ = g_timeout_add(10, ask_for_clipboard, self);
            return G_SOURCE_REMOVE;
        }
        self->timer_ = 0;
        // The field may be gone when the answer comes: the answer holds a reference.
        gtk_clipboard_request_text(gtk_widget_get_clipboard(self->entry_, GDK_SELECTION_CLIPBOARD),
                                   insert_text, g_object_ref(self->entry_));
        return G_SOURCE_REMOVE;
    }
    static void insert_text(GtkClipboard*, const gchar* text, gpointer data) {
        auto* entry = static_cast<GtkWidget*>(data);
        if (text && gtk_widget_get_realized(entry)) {
            int pos = gtk_editable_get_position(GTK_EDITABLE(entry));
            gtk_editable_insert_text(GTK_EDITABLE(entry), text, -1, &pos);
            gtk_editable_set_position(GTK_EDITABLE(entry), pos);
        }
        g_object_unref(entry);
    }

    TargetOptions options_;
    GtkWidget* window_;
    GtkWidget* entry_;
    guint timer_ = 0;
    int pastes_ = 0;
    int v_presses_ = 0;
};

}  // namespace mx::test
