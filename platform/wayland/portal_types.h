#pragma once
// The D-Bus shapes of the global-shortcuts portal that need their own marshalling: a shortcut
// is the struct (s a{sv}), id and properties; BindShortcuts takes and answers an array of them.

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

namespace tavrix::platform::wayland {

struct PortalShortcutEntry {
    QString id;
    QVariantMap properties;  // "description", "preferred_trigger"; in answers "trigger_description"
};
using PortalShortcutList = QList<PortalShortcutEntry>;

inline QDBusArgument &operator<<(QDBusArgument &arg, const PortalShortcutEntry &entry) {
    arg.beginStructure();
    arg << entry.id << entry.properties;
    arg.endStructure();
    return arg;
}

inline const QDBusArgument &operator>>(const QDBusArgument &arg, PortalShortcutEntry &entry) {
    arg.beginStructure();
    arg >> entry.id >> entry.properties;
    arg.endStructure();
    return arg;
}

// Registers the types with QtDBus; cheap to call more than once.
inline void register_portal_types() {
    static const bool done = [] {
        qDBusRegisterMetaType<PortalShortcutEntry>();
        qDBusRegisterMetaType<PortalShortcutList>();
        return true;
    }();
    (void)done;
}

} // namespace tavrix::platform::wayland

Q_DECLARE_METATYPE(tavrix::platform::wayland::PortalShortcutEntry)
Q_DECLARE_METATYPE(tavrix::platform::wayland::PortalShortcutList)
