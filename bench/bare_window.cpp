// The smallest Qt Widgets program with a main window: the yardstick for the client's start time
// and memory. It shows an empty QMainWindow of the client's size and waits.
//
// With --cjk it is the fair yardstick for a Chinese program: the same window drawing the login
// page's Chinese texts in labels, so it loads and rasterises the CJK font as any Chinese Qt
// program must. Its title is then "tavrix-bench-bare-cjk".

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QVBoxLayout>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const bool cjk = app.arguments().contains(QStringLiteral("--cjk"));
    QMainWindow window;
    window.setWindowTitle(cjk ? QStringLiteral("tavrix-bench-bare-cjk") : QStringLiteral("tavrix-bench-bare"));
    window.setGeometry(100, 100, 550, 900);
    if (cjk) {
        auto *central = new QWidget(&window);
        auto *layout = new QVBoxLayout(central);
        for (const char *text : {"Tavrixlinux-1.2 v1.1", "手机号:", "请输入手机号", "密码:", "请输入密码",
                                 "验证码:", "请输入验证码", "刷新", "登录", "注册", "点我访问官网",
                                 "暂无教程内容", "暂无通知", "验证码已刷新"})
            layout->addWidget(new QLabel(QString::fromUtf8(text)));
        layout->addStretch();
        window.setCentralWidget(central);
    }
    window.show();
    return app.exec();
}
