/*
 * Reduces a protocol log to three yes/no facts in one forward pass. Two id maps, filled as objects
 * are created, lead from the toplevel with the wanted title to its xdg_surface and wl_surface, and
 * later lines are matched against those ids. Line order matters: an acknowledgement counts only
 * after the title was seen, and a buffer only after the acknowledgement.
 */
#include "wayland_protocol_log.h"

#include <QMap>
#include <QRegularExpression>
#include <QStringList>

namespace tavrix::test {

namespace {

// libwayland writes objects as interface@id; 1.23 and later as interface#id.
bool sent(const QString &line, const QString &interface, const QString &id, const QString &rest)
{
    return line.contains("-> " + interface + "@" + id + rest) || line.contains("-> " + interface + "#" + id + rest);
}

} // namespace

ToplevelMapping find_toplevel(const QString &log, const QString &title)
{
    ToplevelMapping m;
    // A later creation with the same id overwrites the entry, as libwayland hands out the ids of
    // destroyed objects again.
    QMap<QString, QString> surface_of_xdg;   // xdg_surface id -> wl_surface id
    QMap<QString, QString> xdg_of_toplevel;  // xdg_toplevel id -> xdg_surface id
    QString xdg, wl;
    bool acked = false;
    static const QRegularExpression get_xdg(R"(get_xdg_surface\(new id xdg_surface[@#](\d+), wl_surface[@#](\d+)\))");
    static const QRegularExpression get_top(R"(xdg_surface[@#](\d+)\.get_toplevel\(new id xdg_toplevel[@#](\d+)\))");
    // The greedy group runs to the last quote before the bracket, so a title may itself contain
    // quotes.
    static const QRegularExpression set_title(R"re(-> xdg_toplevel[@#](\d+)\.set_title\("(.*)"\))re");
    for (const QString &line : log.split('\n')) {
        QRegularExpressionMatch r;
        if ((r = get_xdg.match(line)).hasMatch()) {
            surface_of_xdg[r.captured(1)] = r.captured(2);
        } else if ((r = get_top.match(line)).hasMatch()) {
            xdg_of_toplevel[r.captured(2)] = r.captured(1);
        } else if ((r = set_title.match(line)).hasMatch() && r.captured(2) == title) {
            m.toplevel = true;
            xdg = xdg_of_toplevel.value(r.captured(1));
            wl = surface_of_xdg.value(xdg);
        } else if (!xdg.isEmpty() && sent(line, "xdg_surface", xdg, ".ack_configure(")) {
            acked = m.configured = true;
        } else if (acked && !wl.isEmpty() && (sent(line, "wl_surface", wl, ".attach(wl_buffer@") ||
                                              sent(line, "wl_surface", wl, ".attach(wl_buffer#"))) {
            m.attached = true;
        }
    }
    return m;
}

} // namespace tavrix::test
