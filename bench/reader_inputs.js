// Writes the pages the reader figures are made from, into the folder given:
//   paper.html  a 20-page exam paper in Chinese and English (printed to PDF by Chromium)
//   view.html   one question as an exam site shows it (captured at 1920x1080 by Chromium)
//   node reader_inputs.js DIR
'use strict';
const fs = require('fs');
const path = require('path');

const dir = process.argv[2];
const paper = ['<!doctype html><html><head><meta charset="utf-8"><style>',
  'body { font: 14px "Noto Sans CJK SC"; } section { page-break-after: always; }</style></head><body>'];
for (let page = 1; page <= 20; ++page) {
  paper.push(`<section><h2>第 ${page} 页 Page ${page}</h2>`);
  for (let q = 1; q <= 8; ++q) {
    const n = (page - 1) * 8 + q;
    paper.push(`<p>${n}. 下列关于函数 f(x) = x² + ${n}x + 1 的说法中，正确的是哪一项？Which statement about the ` +
               'function is correct? 请说明理由，并写出完整的解题过程。</p>');
    paper.push(`<p>A. 函数在区间 (0, +∞) 上单调递增　B. 函数的最小值为 ${n}　C. 函数图像关于直线 x = 1 对称　D. 以上都不对</p>`);
  }
  paper.push('</section>');
}
paper.push('</body></html>');
fs.writeFileSync(path.join(dir, 'paper.html'), paper.join('\n'));

fs.writeFileSync(path.join(dir, 'view.html'), `<!doctype html><html><head><meta charset="utf-8"><style>
body { margin: 0; font: 20px "Noto Sans CJK SC"; background: #fff; color: #222; }
header { background: #f3f4f6; padding: 16px 40px; font-size: 18px; border-bottom: 1px solid #ddd; }
main { padding: 40px 120px; line-height: 1.8; }
.q { font-size: 22px; } .c { margin: 12px 0 12px 30px; }
footer { position: fixed; bottom: 0; left: 0; right: 0; padding: 16px 40px; background: #f3f4f6; font-size: 18px; }
</style></head><body>
<header>2026 年春季学期 期中考试　数学（高一）　　考生：张三　　剩余时间 45:12</header>
<main>
<p class="q">第 7 题（单选题，5 分）</p>
<p class="q">已知函数 f(x) = x² − 4x + 3，下列关于该函数的说法中，正确的是哪一项？请仔细阅读各选项后作答。</p>
<p class="c">A. 函数 f(x) 在区间 (−∞, 2) 上单调递增</p>
<p class="c">B. 函数 f(x) 的最小值为 −1，在 x = 2 处取得</p>
<p class="c">C. 函数图像与 x 轴没有交点</p>
<p class="c">D. 函数图像关于直线 x = −2 对称</p>
<p class="q">Note: choose exactly one answer. The answer sheet is saved automatically every 30 seconds.</p>
</main>
<footer>上一题　　下一题　　答题卡　　交卷</footer>
</body></html>
`);
