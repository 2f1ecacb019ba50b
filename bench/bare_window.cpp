// The smallest Qt Widgets program with a main window: the yardstick for the client's start time
// and memory. It shows an empty QMainWindow of the client's size and waits.

#include <QApplication>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("tavrix-bench-bare"));
    window.setGeometry(100, 100, 550, 900);
    window.show();
    return app.exec();
}
