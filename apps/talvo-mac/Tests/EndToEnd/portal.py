#!/usr/bin/python3
"""A settings portal for the end-to-end run: answers the desktop's appearance
keys on the session bus as xdg-desktop-portal does, and switches its
color-scheme (0 no preference, 1 dark, 2 light) to the number written on a
line of its standard input, announcing the change with SettingChanged.

Prints "ready" once it owns org.freedesktop.portal.Desktop."""

import sys
import threading

from gi.repository import Gio, GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
INTERFACE = "org.freedesktop.portal.Settings"
APPEARANCE = "org.freedesktop.appearance"
XML = f"""
<node>
  <interface name="{INTERFACE}">
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <method name="ReadAll"><arg type="as" direction="in"/><arg type="a{{sa{{sv}}}}" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""

values = {(APPEARANCE, "color-scheme"): GLib.Variant("u", 0), (APPEARANCE, "contrast"): GLib.Variant("u", 0)}
connection = None


def call(_connection, _sender, _path, _interface, method, parameters, invocation):
    if method == "ReadAll":
        groups = {}
        for (group, key), value in values.items():
            groups.setdefault(group, {})[key] = value
        invocation.return_value(GLib.Variant("(a{sa{sv}})", (groups,)))
        return
    group, key = parameters.unpack()
    value = values.get((group, key))
    if value is None:
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", f"no {group} {key}")
    elif method == "Read":
        # The older method wraps the value once more.
        invocation.return_value(GLib.Variant("(v)", (GLib.Variant("v", value),)))
    else:
        invocation.return_value(GLib.Variant("(v)", (value,)))


def get_property(*_):
    return GLib.Variant("u", 2)


def set_scheme(scheme):
    values[(APPEARANCE, "color-scheme")] = GLib.Variant("u", scheme)
    connection.emit_signal(None, PATH, INTERFACE, "SettingChanged",
                           GLib.Variant("(ssv)", (APPEARANCE, "color-scheme", GLib.Variant("u", scheme))))
    print(f"scheme {scheme}", flush=True)
    return False


def read_commands(loop):
    for line in sys.stdin:
        line = line.strip()
        if line.isdigit():
            GLib.idle_add(set_scheme, int(line))
    GLib.idle_add(loop.quit)


def main():
    global connection
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(XML)

    def acquired(bus, _name):
        print("ready", flush=True)

    def lost(_bus, _name):
        print(f"could not own {NAME}", file=sys.stderr, flush=True)
        loop.quit()

    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    connection.register_object(PATH, node.interfaces[0], call, get_property, None)
    Gio.bus_own_name_on_connection(connection, NAME, Gio.BusNameOwnerFlags.NONE, acquired, lost)
    threading.Thread(target=read_commands, args=(loop,), daemon=True).start()
    loop.run()


if __name__ == "__main__":
    main()
