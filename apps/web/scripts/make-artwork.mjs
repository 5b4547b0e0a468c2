// Writes the brand drawings (public/brand, favicon.svg, plenara-logo.svg) from one geometry and
// rasterises the PNG icons, the sharing image and favicon.ico with the system Chromium.
// The outputs are committed; run this only when the artwork changes: `npm run artwork -w apps/web`.
import { writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFileSync } from 'node:child_process';

const here = dirname(fileURLToPath(import.meta.url));
const pub = join(here, '..', 'public');

// The mark on a 512-unit grid: three nested chevrons and a slanted blade, read as "</".
const STROKES = ['M216 132 L92 256 L216 380', 'M264 180 L188 256 L264 332', 'M312 224 L280 256 L312 288'];
const BLADE = 'M384 104 H436 L356 408 H304 Z';
const GRADIENT_STOPS = [
  [0, '#0A0C0F'],
  [0.35, '#26C6B5'],
  [0.78, '#8AF5EA'],
];
const BG = '#060709';

function gradientDef(id) {
  const stops = GRADIENT_STOPS.map(([o, c]) => `<stop offset="${o}" stop-color="${c}"/>`).join('');
  return `<linearGradient id="${id}" x1="40" y1="470" x2="360" y2="110" gradientUnits="userSpaceOnUse">${stops}</linearGradient>`;
}

function markBody({ stroke = 'url(#quor-g)', blade = '#F4F5F7', width = 36, strokes = STROKES } = {}) {
  const paths = strokes.map((d) => `<path d="${d}"/>`).join('');
  return (
    `<g fill="none" stroke="${stroke}" stroke-width="${width}" stroke-linecap="round" stroke-linejoin="round">${paths}</g>` +
    `<path d="${BLADE}" fill="${blade}"/>`
  );
}

function svg(viewBox, inner, extra = '') {
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="${viewBox}"${extra}>${inner}</svg>\n`;
}

const mark = svg('0 0 512 512', `<defs>${gradientDef('quor-g')}</defs>${markBody()}`, ' width="512" height="512"');
const glow =
  '<radialGradient id="quor-glow" cx="256" cy="256" r="256" gradientUnits="userSpaceOnUse">' +
  '<stop offset="0" stop-color="#26C6B5" stop-opacity=".45"/><stop offset="1" stop-color="#26C6B5" stop-opacity="0"/></radialGradient>';
const markGradient = svg(
  '0 0 512 512',
  `<defs>${gradientDef('quor-g')}${glow}</defs><circle cx="256" cy="256" r="256" fill="url(#quor-glow)"/>${markBody()}`,
  ' width="512" height="512"',
);
const markMono = svg(
  '0 0 512 512',
  markBody({ stroke: 'currentColor', blade: 'currentColor' }),
  ' width="512" height="512" color="#F4F5F7"',
);
const markCompact = svg(
  '0 0 512 512',
  `<defs>${gradientDef('quor-g')}</defs>${markBody({ width: 48, strokes: STROKES.slice(0, 2) })}`,
  ' width="512" height="512"',
);
const tile = (inner, rx) => `<rect width="512" height="512" rx="${rx}" fill="${BG}"/>${inner}`;
const appIcon = svg(
  '0 0 512 512',
  `<defs>${gradientDef('quor-g')}</defs>${tile(markBody(), 112)}`,
  ' width="512" height="512"',
);
// Maskable icons keep the drawing inside the 80 % safe zone on a full-bleed background.
const maskable = svg(
  '0 0 512 512',
  `<defs>${gradientDef('quor-g')}</defs>${tile(`<g transform="translate(76.8 76.8) scale(.7)">${markBody()}</g>`, 0)}`,
  ' width="512" height="512"',
);
const WORD = `font-family="Inter, Geist, 'DejaVu Sans', sans-serif" font-weight="600" fill="#F4F5F7"`;
const lockup = svg(
  '0 0 1480 512',
  `<defs>${gradientDef('quor-g')}</defs>${markBody()}<text x="540" y="318" font-size="196" letter-spacing="-2" ${WORD}>QuorBench</text>`,
  ' width="1480" height="512"',
);
const lockupStacked = svg(
  '0 0 1024 800',
  `<defs>${gradientDef('quor-g')}</defs><g transform="translate(256 0)">${markBody()}</g><text x="512" y="700" text-anchor="middle" font-size="150" letter-spacing="-1.5" ${WORD}>QuorBench</text>`,
  ' width="1024" height="800"',
);
const og = svg(
  '0 0 1200 630',
  `<defs>${gradientDef('quor-g')}` +
    '<radialGradient id="quor-og-wash" cx="600" cy="214" r="620" gradientUnits="userSpaceOnUse">' +
    '<stop offset="0" stop-color="#26C6B5" stop-opacity=".16"/><stop offset=".7" stop-color="#26C6B5" stop-opacity="0"/></radialGradient></defs>' +
    `<rect width="1200" height="630" fill="${BG}"/><rect width="1200" height="630" fill="url(#quor-og-wash)"/>` +
    `<g transform="translate(112 187) scale(.5)">${markBody()}</g>` +
    `<text x="380" y="300" font-size="92" letter-spacing="-1" ${WORD}>QuorBench</text>` +
    `<text x="384" y="372" font-size="27" font-family="Inter, 'DejaVu Sans', sans-serif" fill="#8B93A0">Harness для ИИ-агента: агент, диалог и результат</text>` +
    `<text x="384" y="414" font-size="27" font-family="Inter, 'DejaVu Sans', sans-serif" fill="#8B93A0">в одном рабочем пространстве</text>`,
  ' width="1200" height="630"',
);

const files = {
  'brand/quor-mark.svg': mark,
  'favicon.svg': mark,
  'plenara-logo.svg': mark,
  'brand/quor-mark-gradient.svg': markGradient,
  'brand/quor-mark-mono.svg': markMono,
  'brand/quor-mark-compact.svg': markCompact,
  'brand/quor-app-icon.svg': appIcon,
  'brand/quor-maskable.svg': maskable,
  'brand/quor-lockup.svg': lockup,
  'brand/quor-lockup-stacked.svg': lockupStacked,
  'brand/quor-og.svg': og,
};
for (const [name, text] of Object.entries(files)) {
  mkdirSync(dirname(join(pub, name)), { recursive: true });
  writeFileSync(join(pub, name), text);
}

// PNG renders: [output, source drawing, width, height, opaque background]
const RENDERS = [
  ['apple-touch-icon.png', appIcon, 180, 180, true],
  ['icons/icon-192.png', appIcon, 192, 192, false],
  ['icons/icon-512.png', appIcon, 512, 512, false],
  ['icons/maskable-192.png', maskable, 192, 192, true],
  ['icons/maskable-512.png', maskable, 512, 512, true],
  ['og-image.png', og, 1200, 630, true],
];
const ICO_SIZES = [16, 32, 48];

function findChromium() {
  for (const candidate of ['/usr/bin/chromium', '/usr/bin/chromium-browser']) {
    try {
      execFileSync(candidate, ['--version'], { stdio: 'ignore' });
      return candidate;
    } catch {
      /* try the next one */
    }
  }
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

// An ICO file whose images are stored as PNG streams (allowed since Windows Vista).
function icoFromPngs(pngs) {
  const header = Buffer.alloc(6 + 16 * pngs.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(pngs.length, 4);
  let offset = header.length;
  pngs.forEach(({ size, data }, i) => {
    const at = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, at);
    header.writeUInt8(size >= 256 ? 0 : size, at + 1);
    header.writeUInt16LE(1, at + 4);
    header.writeUInt16LE(32, at + 6);
    header.writeUInt32LE(data.length, at + 8);
    header.writeUInt32LE(offset, at + 12);
    offset += data.length;
  });
  return Buffer.concat([header, ...pngs.map((p) => p.data)]);
}

const { chromium } = await import('playwright-core');
const args = ['--headless', '--disable-gpu', '--no-first-run'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: findChromium(), args });
try {
  const render = async (drawing, width, height, opaque) => {
    const page = await browser.newPage({ viewport: { width, height } });
    const sized = drawing.replace(/ width="\d+" height="\d+"/, ` width="${width}" height="${height}"`);
    await page.setContent(
      `<html><body style="margin:0;background:${opaque ? BG : 'transparent'}">${sized}</body></html>`,
    );
    const data = await page.screenshot({ omitBackground: !opaque });
    await page.close();
    return data;
  };
  for (const [out, drawing, w, h, opaque] of RENDERS)
    writeFileSync(join(pub, out), await render(drawing, w, h, opaque));
  const icoImages = [];
  for (const size of ICO_SIZES) icoImages.push({ size, data: await render(appIcon, size, size, false) });
  writeFileSync(join(pub, 'favicon.ico'), icoFromPngs(icoImages));
} finally {
  await browser.close();
}
console.log(`artwork: ${Object.keys(files).length} drawings, ${RENDERS.length} renders, favicon.ico`);
