// The application a test pastes into: a GTK window with one text field that has the focus.
// Needs GTK started on the test's display.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <string>

#include "main_loop.h"

namespace mx::test {

class TargetWindow {
  public:
    TargetWindow() {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window_), "paste target");
        gtk_window_move(GTK_WINDOW(window_), 20, 20);
        entry_ = gtk_entry_new();
        gtk_container_add(GTK_CONTAINER(window_), entry_);
        gtk_widget_show_all(window_);
        pump_until([&] { return gtk_widget_get_mapped(window_); }, std::chrono::seconds(10));
    }
    ~TargetWindow() { gtk_widget_destroy(window_); }
    TargetWindow(const TargetWindow&) = delete;
    TargetWindow& operator=(const TargetWindow&) = delete;

    // Gives the text field the keyboard focus; false when the window manager would not.
    bool focus() {
        gtk_widget_grab_focus(entry_);
        return pump_until(
            [&] {
                gdk_window_focus(gtk_widget_get_window(window_), GDK_CURRENT_TIME);
                pump_for(std::chrono::milliseconds(20));
                return has_focus();
            },
            std::chrono::seconds(10));
    }
    bool has_focus() const {
        return gtk_window_has_toplevel_focus(GTK_WINDOW(window_)) && gtk_widget_has_focus(entry_);
    }
    std::string text() const { return gtk_entry_get_text(GTK_ENTRY(entry_)); }

  private:
    GtkWidget* window_;
    GtkWidget* entry_;
};

}  // namespace mx::test
