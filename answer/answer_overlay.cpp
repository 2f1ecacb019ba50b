/*
 * Builds the answer window in code and shows answers in it. The constructor lays out a title bar,
 * a read-only text box and a status bar; after that set_answer fills the box and brings the window
 * forward, while toggle_visibility and the × button only show or hide it, so the text survives
 * hiding. Showing and copying share whole_answer_: it holds the full text when the box has just
 * the beginning, and is empty when the box itself is what gets copied. Widgets are touched on the
 * GUI thread, and set_answer moves itself there when called from another one.
 */
#include "answer/answer_overlay.h"

#include "ui/untrusted_text.h"
#include "platform/gui_thread.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTextEdit>
#include <QThread>
#include <QTime>
#include <QVBoxLayout>

namespace tavrix {

namespace {

QString time_of_day()
{
    return QTime::currentTime().toString("HH:mm:ss");
}

// The two buttons whose presses and releases the window declines; others go on to QWidget's
// handling.
bool left_or_right(const QMouseEvent *event)
{
    return event->button() == Qt::LeftButton || event->button() == Qt::RightButton;
}

} // namespace

AnswerOverlay::AnswerOverlay() : QWidget(nullptr)
{
    init_ui();
}

void AnswerOverlay::init_ui()
{
    setWindowTitle("答案结果");
    setGeometry(100, 100, 600, 700);
    // Set before the window is first shown, because changing the flags of a visible widget hides
    // it until the next show().
    setWindowFlags(Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint | Qt::Tool |
                   Qt::WindowTitleHint);
    // A tool window never keeps the application running once the main window has closed.
    setAttribute(Qt::WA_QuitOnClose, false);
    // Qt writes the namespaced class name with "--" in selectors.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet("tavrix--AnswerOverlay { background-color: rgba(255, 255, 255, 240); "
                  "border-radius: 10px; }");

    auto *main_layout = new QVBoxLayout(this);
    main_layout->setContentsMargins(0, 0, 0, 0);
    main_layout->setSpacing(0);

    title_bar = new QWidget();
    title_bar->setMinimumHeight(40);
    title_bar->setMaximumHeight(40);
    title_bar->setStyleSheet(
        "background: qlineargradient(x1:0, y1:0, x2:0, y2:1,\n"
        "    stop:0 #4a90e2, stop:1 #3672b8);\n"
        "border-top-left-radius: 10px;\n"
        "border-top-right-radius: 10px;");
    auto *title_layout = new QHBoxLayout(title_bar);
    title_layout->setContentsMargins(15, 0, 10, 0);
    title_label = new QLabel("答案结果");
    title_label->setStyleSheet("color: white; font-family: 'Microsoft YaHei'; font-size: 16px; "
                               "font-weight: bold;");
    hint_label = new QLabel("(Shift+A显示隐藏)");
    hint_label->setStyleSheet("color: rgba(255, 255, 255, 0.8); font-family: 'Microsoft YaHei'; "
                              "font-size: 12px;");
    close_btn = new QPushButton("×");
    close_btn->setCursor(Qt::PointingHandCursor);
    close_btn->setStyleSheet(
        "QPushButton { color: white; background-color: transparent; border: none; "
        "font-size: 16px; width: 30px; height: 30px; border-radius: 15px; }\n"
        "QPushButton:hover { background-color: rgba(255, 255, 255, 0.2); }\n"
        "QPushButton:pressed { background-color: rgba(255, 255, 255, 0.3); }");
    // Closing only hides the window, so the next toggle brings back the same answer.
    connect(close_btn, &QPushButton::clicked, this, &QWidget::hide);
    title_layout->addWidget(title_label);
    title_layout->addSpacing(15);
    title_layout->addWidget(hint_label);
    title_layout->addStretch();
    title_layout->addWidget(close_btn);

    content_widget = new QWidget();
    content_widget->setStyleSheet("background-color: transparent;");
    auto *content_layout = new QVBoxLayout(content_widget);
    content_layout->setContentsMargins(15, 15, 15, 15);
    answer_text = new QTextEdit();
    make_inert(answer_text);
    // Text changes come from set_answer or its callers' code, not from typing, so the box needs
    // neither an undo history nor a visible cursor.
    answer_text->setReadOnly(true);
    answer_text->setUndoRedoEnabled(false);
    answer_text->setCursorWidth(0);
    answer_text->setStyleSheet(
        "QTextEdit { background-color: rgba(255, 255, 255, 0.9); border: 1px solid #e0e0e0; "
        "border-radius: 6px; padding: 12px; font-family: 'SimHei'; font-size: 13px; "
        "color: #333333; line-height: 1.6; }\n"
        "QTextEdit:focus { border-color: #4a90e2; outline: none; }");
    content_layout->addWidget(answer_text);

    status_bar = new QWidget();
    status_bar->setMinimumHeight(30);
    status_bar->setMaximumHeight(30);
    status_bar->setStyleSheet("background-color: #f5f7fa; border-bottom-left-radius: 10px; "
                              "border-bottom-right-radius: 10px; border-top: 1px solid #e0e0e0;");
    auto *status_layout = new QHBoxLayout(status_bar);
    status_layout->setContentsMargins(15, 0, 15, 0);
    status_label = new QLabel("就绪");
    status_label->setStyleSheet("color: #666666; font-size: 12px;");
    copy_btn = new QPushButton("复制答案");
    copy_btn->setCursor(Qt::PointingHandCursor);
    copy_btn->setStyleSheet(
        "QPushButton { background-color: #f0f0f0; color: #666666; border: none; "
        "border-radius: 4px; padding: 3px 10px; font-size: 12px; }\n"
        "QPushButton:hover { background-color: #e0e0e0; }\n"
        "QPushButton:pressed { background-color: #d0d0d0; }");
    connect(copy_btn, &QPushButton::clicked, this, &AnswerOverlay::copy_to_clipboard);
    status_layout->addWidget(status_label);
    status_layout->addStretch();
    status_layout->addWidget(copy_btn);

    // Adding the three parts to the layout makes this window their parent, so they are destroyed
    // with it. Only the middle part has a stretch factor and takes the height the fixed bars
    // leave: 700 - 40 - 30 = 630 pixels at the initial size.
    main_layout->addWidget(title_bar);
    main_layout->addWidget(content_widget, 1);
    main_layout->addWidget(status_bar);
}

void AnswerOverlay::set_answer(const QString &text)
{
    // The lambda holds its own copy of the text, since the caller's reference may be gone by the
    // time it runs. On the GUI thread this test is false and the call goes through.
    if (QThread::currentThread() != thread()) {
        run_on_gui(this, [this, text] { set_answer(text); });
        return;
    }
    // A text of exactly 20000 UTF-16 units still takes the ordinary path; 20001 is cut.
    if (text.size() > kShownAnswerChars) {
        // With a high surrogate at index 19999 the cut would split a pair, so 19999 units are
        // shown instead, and the note appended below reports that number.
        int shown = kShownAnswerChars;
        if (text.at(shown - 1).isHighSurrogate())
            --shown;  // never half a character
        whole_answer_ = text;
        answer_text->setPlainText(text.left(shown) +
                                  QString("\n\n……（答案共 %1 字，这里只显示前 %2 字；点“复制答案”复制全文）")
                                      .arg(text.size())
                                      .arg(shown));
    } else {
        // Without this, copying after a short answer would still deliver the long one before it.
        whole_answer_.clear();
        show_untrusted_text(answer_text, text);
    }
    status_label->setText("答案更新于: " + time_of_day());
    // A new answer reopens the window even if the user had hidden it.
    show();
    raise();
}

void AnswerOverlay::toggle_visibility()
{
    if (isVisible()) {
        hide();
        return;
    }
    show();
    raise();
}

void AnswerOverlay::copy_to_clipboard()
{
    // For a shortened answer the box also contains the note about the cut, so the stored text is
    // copied rather than the box's.
    const QString text = whole_answer_.isEmpty() ? answer_text->toPlainText() : whole_answer_;
    // Before the first answer there is nothing to copy, and the clipboard keeps what it had.
    if (text.isEmpty())
        return;
    QApplication::clipboard()->setText(text, QClipboard::Clipboard);
    status_label->setText("已复制到剪贴板 | " + time_of_day());
}

// Receives presses on the window's own area and those its children pass up; the buttons handle
// their own clicks.
void AnswerOverlay::mousePressEvent(QMouseEvent *event)
{
    if (left_or_right(event)) {
        event->ignore();
        return;
    }
    QWidget::mousePressEvent(event);
}

void AnswerOverlay::mouseReleaseEvent(QMouseEvent *event)
{
    if (left_or_right(event)) {
        event->ignore();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// Declined for each button, as QWidget's own version would treat a double click as another press.
void AnswerOverlay::mouseDoubleClickEvent(QMouseEvent *event)
{
    event->ignore();
}

} // namespace tavrix
