#pragma once

#include <QLabel>
#include <QMouseEvent>

namespace tavrix {

// The captcha picture: a press of any mouse button asks for a new one and goes no further.
class CaptchaLabel : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;

Q_SIGNALS:
    void pressed();

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        event->accept();
        Q_EMIT pressed();
    }
};

} // namespace tavrix
