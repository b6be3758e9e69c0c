/* nk-x11-icon TITLE: prints the icons (_NET_WM_ICON) of the top-level window named TITLE as
 * the window manager reads them, one per line: "WIDTH HEIGHT HEX", HEX being the pixels as
 * RGBA bytes, rows top to bottom. Exits 1 when there is no such window or it has no icon. */

#include <stdio.h>
#include <string.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

static int has_title(Display* dpy, Window w, const char* title) {
    char* name = NULL;
    int found = 0;
    if (XFetchName(dpy, w, &name) && name != NULL) {
        found = strcmp(name, title) == 0;
        XFree(name);
    }
    return found;
}

static int print_icons(Display* dpy, Window w) {
    Atom net_wm_icon = XInternAtom(dpy, "_NET_WM_ICON", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* value = NULL;
    if (XGetWindowProperty(dpy, w, net_wm_icon, 0, 1 << 24, False, XA_CARDINAL, &type, &format,
                           &count, &after, &value) != Success ||
        value == NULL || format != 32) {
        if (value != NULL) XFree(value);
        return 0;
    }
    /* Format 32 properties arrive as longs, whatever their size. */
    const unsigned long* data = (const unsigned long*)value;
    int icons = 0;
    for (unsigned long at = 0; at + 2 <= count;) {
        unsigned long width = data[at], height = data[at + 1];
        at += 2;
        if (width == 0 || height == 0 || at + width * height > count) break;
        printf("%lu %lu ", width, height);
        for (unsigned long i = 0; i < width * height; ++i) {
            unsigned long argb = data[at + i];
            printf("%02lx%02lx%02lx%02lx", (argb >> 16) & 0xff, (argb >> 8) & 0xff, argb & 0xff,
                   (argb >> 24) & 0xff);
        }
        printf("\n");
        at += width * height;
        ++icons;
    }
    XFree(value);
    return icons;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: nk-x11-icon TITLE\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(NULL);
    if (dpy == NULL) {
        fprintf(stderr, "nk-x11-icon: cannot open display\n");
        return 2;
    }
    Window root = DefaultRootWindow(dpy), parent, *children = NULL;
    unsigned int count = 0;
    int found = 0, icons = 0;
    if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            if (!has_title(dpy, children[i], argv[1])) continue;
            found = 1;
            icons += print_icons(dpy, children[i]);
        }
        if (children != NULL) XFree(children);
    }
    XCloseDisplay(dpy);
    if (!found) {
        fprintf(stderr, "nk-x11-icon: no window named %s\n", argv[1]);
        return 1;
    }
    if (icons == 0) {
        fprintf(stderr, "nk-x11-icon: the window %s has no icon\n", argv[1]);
        return 1;
    }
    return 0;
}
