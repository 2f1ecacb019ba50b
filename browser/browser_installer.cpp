// Makes sure a Chromium-family browser is installed before the controller launches one; when
// none is, the user installs the distribution's Chromium package in a terminal window.

#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "browser/browser_control.h"
#include "platform/console.h"

namespace tavrix {

using platform::print_line;

// The script the terminal runs. apt install has no -y on purpose: the user confirms with Y, as
// the fifth line tells them. The completion message spans two lines inside one quoted echo
// argument, so it starts on a fresh line and only shows when both apt steps succeed.
std::string browser_install_script(const std::string &package)
{
    return "echo '检测到您的电脑没有谷歌浏览器'\n"
           "echo '=== 正在安装Chromium浏览器 ==='\n"
           "echo '请输入您的电脑密码（输入时密码不显示，输完按回车）'\n"
           "echo '========================================='\n"
           "echo '看到Y/N时输入Y并回车'\n"
           "echo '========================================='\n"
           "sudo apt update -y && sudo apt install " + package + " && echo -e '\n"
           "=== 安装完成！==='\n"
           "echo '5秒后终端将自动关闭...'\n"
           "sleep 5";
}

std::vector<std::string> browser_error_dialog_args(const std::string &package)
{
    return {
        "--error",
        "--text=无法找到可用的终端程序，请手动安装浏览器：\n sudo apt install " + package,
        "--width=300",
    };
}

namespace {

struct TerminalForm {
    std::string program;
    std::vector<std::string> args;
};

// Tried in this order. deepin-terminal appears twice because its releases disagree on the
// option that takes a command.
std::vector<TerminalForm> browser_terminal_forms(const std::string &package)
{
    const std::string script = browser_install_script(package);
    // The single argument most terminals' -e takes: a whole command line they split themselves.
    const std::string wrapped = "bash -c \"" + script + "\"";
    return {
        {"ukui-terminal", {"-e", wrapped}},
        {"kylin-terminal", {"-e", wrapped}},
        {"uos-terminal", {"-e", wrapped}},
        {"deepin-terminal", {"-e", wrapped}},
        {"gnome-terminal", {"--", "bash", "-c", script}},
        {"deepin-terminal", {"--command", wrapped}},
        {"redflag-terminal", {"-e", wrapped}},
        {"founder-terminal", {"-e", wrapped}},
        {"xterm", {"-e", wrapped}},
        {"lxterminal", {"-e", wrapped}},
        {"mate-terminal", {"-e", wrapped}},
        {"konsole", {"-e", wrapped}},
    };
}

// `which` answers at once; a bound keeps a broken one from freezing the window for good.
constexpr std::chrono::seconds kWhichLimit{30};

// Ubuntu ships the browser as chromium-browser, Debian as chromium; Debian's apt knows
// chromium-browser only as a name without any version, so installing it fails there.
// madison lists the versions the sources offer, in a form that no locale translates.
std::string browser_package(platform::ProcessRunner &runner)
{
    const platform::ProcessResult offered = runner.run(
        "apt-cache", {"madison", "chromium-browser"}, platform::ProcessOutput::Capture, kWhichLimit);
    if (offered.finished_ok() && offered.output.find('|') != std::string::npos)
        return "chromium-browser";
    return "chromium";
}

bool is_executable_file(const std::string &path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    return ::access(path.c_str(), X_OK) == 0;
}

const std::string *first_present(const std::vector<std::string> &paths)
{
    for (const auto &path : paths) {
        if (is_executable_file(path))
            return &path;
    }
    return nullptr;
}

// Empty when the run ended with status 0; otherwise what went wrong, in the runner's words.
std::string failure_of(const platform::ProcessResult &run)
{
    if (run.finished_ok())
        return {};
    if (!run.error.empty())
        return run.error;
    return "退出状态 " + std::to_string(run.exit_status);
}

} // namespace

bool BrowserControl::check_and_install_browser()
{
    if (const std::string *path = first_present(environment_.executables)) {
        print_line("找到可用浏览器: " + *path);
        return true;
    }
    platform::ProcessRunner &runner = *environment_.runner;
    std::string package = "chromium";
    try {
        package = browser_package(runner);
    } catch (...) {
    }
    print_line("未找到可用浏览器，准备安装" + package + "...");

    try {
        bool installed = false;
        for (const TerminalForm &form : browser_terminal_forms(package)) {
            const platform::ProcessResult which = runner.run(
                "which", {form.program}, platform::ProcessOutput::Discard, kWhichLimit);
            const bool which_ran = which.started && !which.timed_out && !which.signalled &&
                                   which.error.empty();
            if (which_ran && which.exit_status != 0)
                continue;  // not installed: not worth a line
            std::string failure = which_ran ? std::string() : failure_of(which);
            if (failure.empty()) {
                // The terminal stays open while the user types the password and confirms.
                const platform::ProcessResult terminal =
                    runner.run(form.program, form.args, platform::ProcessOutput::Discard);
                failure = failure_of(terminal);
                if (failure.empty()) {
                    installed = true;
                    break;
                }
            }
            print_line("终端 " + form.program + " 执行失败: " + failure);
        }

        if (!installed) {
            const platform::ProcessResult dialog =
                runner.run("zenity", browser_error_dialog_args(package), platform::ProcessOutput::PassThrough);
            if (!dialog.started) {
                print_line("无法找到可用的终端程序，请手动安装" + package + "：");
                print_line("sudo apt install " + package);
            }
            return false;
        }

        if (const std::string *path = first_present(environment_.executables)) {
            print_line("浏览器安装成功: " + *path);
            return true;
        }
        print_line("浏览器安装成功，但未找到可执行文件");
        return false;
    } catch (const std::exception &e) {
        print_line(std::string("安装过程发生错误: ") + e.what());
        return false;
    } catch (...) {
        print_line("安装过程发生错误: 未知错误");
        return false;
    }
}

} // namespace tavrix
