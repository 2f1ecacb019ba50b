#pragma once
// The frameless, always-on-top window in which answers appear.

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QTextEdit;

namespace tavrix {

class AnswerOverlay : public QWidget {
    Q_OBJECT

public:
    AnswerOverlay();

    void init_ui();
    // Callable from any thread: elsewhere than the GUI thread it forwards itself there.
    void set_answer(const QString &text);
    // An answer longer than this shows its beginning only, as plain text, with a line saying so:
    // laying out megabytes of text held the GUI thread for seconds (a 10 MB answer: 8 to 60 s).
    // 复制答案 still copies the whole answer.
    static constexpr int kShownAnswerChars = 20000;
    void toggle_visibility();
    void copy_to_clipboard();

    QWidget *title_bar = nullptr;
    QLabel *title_label = nullptr;
    QLabel *hint_label = nullptr;
    QPushButton *close_btn = nullptr;
    QWidget *content_widget = nullptr;
    QTextEdit *answer_text = nullptr;
    QWidget *status_bar = nullptr;
    QLabel *status_label = nullptr;
    QPushButton *copy_btn = nullptr;

private:
    QString whole_answer_;  // the answer, when only its beginning is shown; else empty

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
};

} // namespace tavrix
