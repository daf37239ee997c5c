// The listing page in a real browser: headless Chromium driven through
// Selenium renders it without a Content-Security-Policy complaint, its links
// open files, its forms create and delete, and a page of another local
// origin that posts the same forms (even with the right verifier) changes
// nothing, nor learns anything by loading the disk's files as scripts or
// images.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "drive/tests/support/WebDavTestDisk.h"
#include "foundation/tests/support/TestEnv.h"
#include "net/tests/support/FolderHTTPServer.h"

namespace drivetest {
namespace {

// The script reports each finished step as one line that opens with a marker word (ROWS, OPENED,
// CREATED, DELETED, CSP, FOREIGN), and the test searches its output for those lines. The steps
// depend on each other: the page must be back on /Docs/ before its forms are used, and the delete
// waits for a confirmation dialog to accept. A wait that runs out throws, so the later markers are
// missing, while the finally block still quits the browser.
constexpr char kBrowserScript[] = R"PY(
import sys, time
from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait
from selenium.webdriver.chrome.service import Service
base, foreign = sys.argv[1], sys.argv[2]
options = webdriver.ChromeOptions()
for a in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'):
    options.add_argument(a)
options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
driver = webdriver.Chrome(options=options, service=Service(executable_path='/usr/bin/chromedriver'))
driver.set_page_load_timeout(30)
try:
    driver.get(base + '/Docs/')
    names = [a.text for a in driver.find_elements(By.CSS_SELECTOR, 'table a')]
    print('ROWS ' + '|'.join(names))
    [a for a in driver.find_elements(By.CSS_SELECTOR, 'table a') if a.text == 'alpha.txt'][0].click()
    WebDriverWait(driver, 20).until(lambda d: d.current_url.endswith('/alpha.txt'))
    print('OPENED ' + driver.find_element(By.TAG_NAME, 'body').text)
    driver.back()
    WebDriverWait(driver, 20).until(lambda d: d.current_url.endswith('/Docs/'))
    driver.find_element(By.NAME, 'dir').send_keys('made by browser')
    driver.find_element(By.CSS_SELECTOR, 'input[value="Create Directory"]').click()
    try:
        WebDriverWait(driver, 20).until(lambda d: 'made by browser' in d.page_source)
        print('CREATED')
    except Exception:
        print('NOT CREATED at ' + driver.current_url + ': ' + driver.find_element(By.TAG_NAME, 'body').text[:300].replace('\n', ' '))
        print('LOG ' + ' / '.join(e['message'] for e in driver.get_log('browser')))
        raise
    row = [f for f in driver.find_elements(By.CSS_SELECTOR, 'form.del') if f.get_attribute('action').endswith('/Zeta.txt')][0]
    row.find_element(By.CSS_SELECTOR, 'input[type=submit]').click()
    WebDriverWait(driver, 10).until(lambda d: d.switch_to.alert)
    driver.switch_to.alert.accept()
    WebDriverWait(driver, 20).until(lambda d: 'Zeta.txt' not in d.page_source)
    print('DELETED')
    csp = [e['message'] for e in driver.get_log('browser') if 'Content Security Policy' in e['message'] or 'Refused' in e['message']]
    print('CSP ' + ('none' if not csp else ' / '.join(csp)))
    driver.get(foreign + '/foreign.html')
    time.sleep(3)
    print('FOREIGN ' + driver.find_element(By.TAG_NAME, 'body').text.replace('\n', ' '))
finally:
    driver.quit()
)PY";

// Adds two files to the disk of the base fixture and skips the tests where no browser can be
// driven. Both tests address the disk as base_ + "/Docs/" over HTTP, and as paths from the root
// through client_.
class BrowserTest : public WebDavDiskTest {
 protected:
  void SetUp() override {
    // The tools are checked before the base SetUp, so a machine without them skips before the disk
    // is set up. The shell echoes ok only if the selenium import succeeded, hence the comparison
    // with "ok\n".
    if (access("/usr/bin/chromium", X_OK) != 0 || access("/usr/bin/chromedriver", X_OK) != 0 ||
        testenv::RunCommand("/usr/bin/python3 -c 'import selenium' && echo ok").output != "ok\n") {
      GTEST_SKIP() << "headless Chromium, chromedriver and python3-selenium are needed";
    }
    WebDavDiskTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so control comes back
    // here even after a failure. Without this check the writes below would use a client_ that may
    // not be ready.
    if (HasFatalFailure() || HasFailure()) return;
    // The names differ in case on purpose of the row check: in byte order 'Z' (0x5A) sorts before
    // 'a' (0x61), while an order that ignores case would put alpha.txt first.
    advtest::ReportingFailures([&] {
      client_->Write("/Zeta.txt", "Z");
      client_->Write("/alpha.txt", "a");
    });
  }
};

TEST_F(BrowserTest, TheListingWorksInABrowserAndAForeignPageChangesNothing) {
  // Declared before the server that serves from it, so the folder is destroyed after that server.
  testenv::TempDir site;
  FolderHTTPServer foreign(site.path());
  ASSERT_TRUE(foreign.ok());
  // Another local page that knows even the verifier: its form and its
  // fetch() name this server, but come from another origin.
  const std::string rv = Verifier();
  // The fetch goes out as the page loads and the form follows 500 ms later, because submitting
  // navigates away from the page. The no-cors mode with a form content type lets the browser send
  // the POST without a preflight, so the request really reaches the server. The tab then shows the
  // server's answer to the form, which the script prints after its three-second wait.
  foreign.Serve("foreign.html",
                "<html><body><form id=\"f\" method=\"post\" action=\"" + base_ +
                    "/Docs/alpha.txt\"><input name=\"delete\" value=\"1\"><input name=\"rv\" value=\"" + rv +
                    "\"></form><script>fetch('" + base_ +
                    "/Docs/',{method:'POST',mode:'no-cors',headers:{'Content-Type':'application/x-www-form-urlencoded'},"
                    "body:'createdir=1&dir=evil&rv=" +
                    rv + "'});setTimeout(function(){document.getElementById('f').submit();},500);</script></body></html>");
  testenv::WriteWholeFile(work_.file("browser.py"), kBrowserScript);
  // Standard error is merged into the output, so a Python traceback appears in the failure
  // messages that print r.output.
  const testenv::CommandResult r = testenv::RunCommand("/usr/bin/python3 '" + work_.file("browser.py") + "' '" + base_ +
                                                       "' 'http://" + foreign.host() + "' 2>&1");
  // The newline right after alpha.txt makes this an exact list: a third link in the table would
  // add another '|' and a name.
  EXPECT_NE(r.output.find("ROWS Zeta.txt|alpha.txt\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("OPENED a\n"), std::string::npos) << "a link of the listing opens its file";
  EXPECT_NE(r.output.find("CREATED\n"), std::string::npos);
  EXPECT_NE(r.output.find("DELETED\n"), std::string::npos);
  // The script reads the browser log before it opens the foreign page, so this covers only the
  // pages of the disk itself.
  EXPECT_NE(r.output.find("CSP none\n"), std::string::npos);
  // Refused at the door (foreign Origin) or by the form check: either way a 403 page.
  const size_t foreignLine = r.output.find("FOREIGN ");
  // Must be fatal: substr with a start of npos would throw std::out_of_range.
  ASSERT_NE(foreignLine, std::string::npos) << r.output;
  // Cuts the one FOREIGN line out of the output, without its newline. The script has turned
  // newlines of the page into spaces, so the whole refusal text is on that line.
  const std::string refusal = r.output.substr(foreignLine, r.output.find('\n', foreignLine) - foreignLine);
  EXPECT_TRUE(refusal == "FOREIGN Origin not allowed" ||
              refusal == "FOREIGN Changes are accepted only from this server's own pages")
      << refusal;
  // The form was submitted on /Docs/, yet the client finds the directory at its root: /Docs/ in
  // the URL is the root of the client's tree.
  EXPECT_NE(client_->Entry("/made by browser"), nullptr);
  EXPECT_EQ(client_->Entry("/Zeta.txt"), nullptr);
  EXPECT_NE(client_->Entry("/alpha.txt"), nullptr) << "the foreign form deleted nothing";
  EXPECT_EQ(client_->Entry("/evil"), nullptr) << "the foreign fetch created nothing";
}

// A page on another port of this machine (the same site to the browser)
// points script and image elements at the disk: a file that reads as a
// script must not run, and the load and error events must not tell which
// names exist.
constexpr char kProbeScript[] = R"PY(
import sys
from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait
from selenium.webdriver.chrome.service import Service
options = webdriver.ChromeOptions()
for a in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'):
    options.add_argument(a)
driver = webdriver.Chrome(options=options, service=Service(executable_path='/usr/bin/chromedriver'))
driver.set_page_load_timeout(30)
try:
    driver.get(sys.argv[1])
    WebDriverWait(driver, 60).until(lambda d: 'RESULT' in d.find_element(By.TAG_NAME, 'body').text)
    print(driver.find_element(By.TAG_NAME, 'body').text.replace('\n', ' '))
finally:
    driver.quit()
)PY";

TEST_F(BrowserTest, APageOnAnotherLocalPortLearnsNothing) {
  // Both files hold the same script, once under a name that is no script name and once as .js.
  // Each run would add one to window.ran, so a final ran=0 shows that neither was executed.
  advtest::ReportingFailures([&] {
    client_->Write("/probe.txt", "window.ran = (window.ran || 0) + 1;");
    client_->Write("/probe.js", "window.ran = (window.ran || 0) + 1;");
  });
  testenv::TempDir site;
  FolderHTTPServer foreign(site.path());
  ASSERT_TRUE(foreign.ok());
  // Each probe reports its element's event; the page writes them all once
  // every probe has reported.
  foreign.Serve("probe.html", "<html><body><script>\n"
                              "var base = '" + base_ + "/Docs/';\n"
                              "var probes = [['script', 'probe.txt'], ['script', 'probe.js'], ['script', 'missing.js'],"
                              " ['img', 'probe.txt'], ['img', 'missing.txt']];\n"
                              "var results = []; var left = probes.length;\n"
                              "probes.forEach(function (p, i) {\n"
                              "  var e = document.createElement(p[0]);\n"
                              "  var report = function (ev) { results[i] = p[0] + ':' + p[1] + '=' + ev.type;\n"
                              "    if (--left == 0) document.body.appendChild(document.createTextNode("
                              "'RESULT ' + results.join(' ') + ' ran=' + (window.ran || 0))); };\n"
                              "  e.onload = report; e.onerror = report; e.src = base + p[1];\n"
                              "  document.body.appendChild(e);\n"
                              "});\n"
                              "</script></body></html>");
  testenv::WriteWholeFile(work_.file("probe.py"), kProbeScript);
  const testenv::CommandResult r = testenv::RunCommand("/usr/bin/python3 '" + work_.file("probe.py") + "' 'http://" +
                                                       foreign.host() + "/probe.html' 2>&1");
  // The results are stored by probe index, so their order here is that of the probe list and not
  // that in which the events arrived. The existing probe.js and the absent missing.js must both
  // end in error; a load for the first would reveal that it exists. The text appears only when the
  // counter has gone from 5 to 0, so a probe that never reports makes the script time out and this
  // search fail.
  EXPECT_NE(r.output.find("RESULT script:probe.txt=error script:probe.js=error script:missing.js=error "
                          "img:probe.txt=error img:missing.txt=error ran=0"),
            std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace drivetest
