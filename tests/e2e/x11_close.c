/* nk-x11-close TITLE: sends WM_DELETE_WINDOW to every top-level window named TITLE, as a
 * window manager does when the close button is pressed. Xvfb has no window manager, so the
 * end-to-end tests use this to close the window. Exits 1 when no such window exists. */

#include <stdio.h>
#include <string.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

/* Looks at _NET_WM_NAME as UTF-8 first and falls back to WM_NAME when that gives no match, so a
   window counts if either name equals title exactly. */
static int has_title(Display* dpy, Window w, const char* title, Atom net_wm_name, Atom utf8) {
    int found = 0;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* value = NULL;
    /* The length 1024 is in 32-bit units, so at most 4096 bytes are compared. Xlib adds a zero
       byte after the data, which is what lets strcmp read it as a string. */
    if (XGetWindowProperty(dpy, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &count,
                           &after, &value) == Success &&
        value != NULL) {
        found = strcmp((const char*)value, title) == 0;
        XFree(value);
        if (found) return 1;
    }
    char* name = NULL;
    if (XFetchName(dpy, w, &name) && name != NULL) {
        found = strcmp(name, title) == 0;
        XFree(name);
    }
    return found;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: nk-x11-close TITLE\n");
        return 2;
    }
    Display* dpy = XOpenDisplay(NULL);
    if (dpy == NULL) {
        fprintf(stderr, "nk-x11-close: cannot open display\n");
        return 2;
    }
    Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    Atom delete_window = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    Atom net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);

    /* XQueryTree lists direct children of the root only, so a window reparented into a frame would
       not be found. */
    Window root = DefaultRootWindow(dpy), parent, *children = NULL;
    unsigned int count = 0;
    int sent = 0;
    if (XQueryTree(dpy, root, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            if (!has_title(dpy, children[i], argv[1], net_wm_name, utf8)) continue;
            XEvent event;
            memset(&event, 0, sizeof event);
            event.xclient.type = ClientMessage;
            event.xclient.window = children[i];
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            /* A WM_PROTOCOLS message carries the protocol atom in l[0] and a timestamp in l[1]. */
            event.xclient.data.l[0] = (long)delete_window;
            event.xclient.data.l[1] = CurrentTime;
            /* With an empty event mask the server delivers to the client that created the window,
               whatever events it selected. */
            XSendEvent(dpy, children[i], False, NoEventMask, &event);
            ++sent;
        }
        if (children != NULL) XFree(children);
    }
    /* Flushes the buffered sends and waits until the server has processed them, not until the
       window has closed. */
    XSync(dpy, False);
    XCloseDisplay(dpy);
    /* A failed XQueryTree also ends here, since sent stays 0. */
    if (sent == 0) {
        fprintf(stderr, "nk-x11-close: no window named %s\n", argv[1]);
        return 1;
    }
    return 0;
}
