#pragma once
// The two events through which other threads reach the main window. Each is complete when
// constructed; a receiver takes it over through received(), which says so to the race checker.

#include <QEvent>
#include <QString>

#include "platform/thread_handoff.h"

namespace tavrix {

class GetAnswerEvent : public QEvent {
public:
    static constexpr QEvent::Type TYPE = static_cast<QEvent::Type>(QEvent::User + 1);

    explicit GetAnswerEvent(QString content = QString(), bool visibility_toggle = false,
                            bool is_loop = false, bool content_from_picture = false)
        : QEvent(TYPE), content(std::move(content)), visibility_toggle(visibility_toggle),
          is_loop(is_loop), content_from_picture(content_from_picture)
    {
        handoff_release(this);
    }

    // The request event carries, taken over by the receiving thread; null for any other event.
    // Receivers read an event only through this.
    static const GetAnswerEvent *received(QEvent *event)
    {
        if (event->type() != TYPE)
            return nullptr;
        handoff_acquire(event);
        return static_cast<const GetAnswerEvent *>(event);
    }

    QString content;          // page text already read; null or empty: read it
    bool visibility_toggle;   // show or hide the overlay instead
    bool is_loop;             // start or stop the loop instead
    bool content_from_picture;  // content was recognised in a picture of the page
};

class SetAnswerEvent : public QEvent {
public:
    static constexpr QEvent::Type TYPE = static_cast<QEvent::Type>(QEvent::User + 2);

    explicit SetAnswerEvent(QString text) : QEvent(TYPE), text(std::move(text)) { handoff_release(this); }

    static const SetAnswerEvent *received(QEvent *event)
    {
        if (event->type() != TYPE)
            return nullptr;
        handoff_acquire(event);
        return static_cast<const SetAnswerEvent *>(event);
    }

    QString text;
};

} // namespace tavrix
