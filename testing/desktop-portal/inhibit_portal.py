'''python-dbusmock template: the desktop portal of a session bus, with only its
Inhibit interface. Each Inhibit exports a Request object whose Close ends that
inhibition; the test asks ActiveInhibitions what is held right now.'''

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Inhibit'
SYSTEM_BUS = False

REQUEST_IFACE = 'org.freedesktop.portal.Request'

# handle path -> (flags, reason)
active = {}
issued = [0]


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({'version': dbus.UInt32(3)}, signature='sv'))


@dbus.service.method(MAIN_IFACE, in_signature='sua{sv}', out_signature='o')
def Inhibit(self, window, flags, options):
    # pylint: disable=unused-argument
    issued[0] += 1
    path = f'{MAIN_OBJ}/request/talvo/{issued[0]}'
    active[path] = (int(flags), str(options.get('reason', '')))

    def close(request):
        # pylint: disable=unused-argument
        active.pop(path, None)

    self.AddObject(path, REQUEST_IFACE, {}, [('Close', '', '', close)])
    return dbus.ObjectPath(path)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(us)')
def ActiveInhibitions(self):
    # pylint: disable=unused-argument
    return dbus.Array([(dbus.UInt32(flags), reason) for flags, reason in active.values()], signature='(us)')
