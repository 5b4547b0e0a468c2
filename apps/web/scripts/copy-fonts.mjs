// Copies the variable-font subsets the page ships from the @fontsource packages into public/fonts
// and writes fonts.css, so a fresh clone reproduces the font folder with `npm run build`.
import { createRequire } from 'node:module';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const here = dirname(fileURLToPath(import.meta.url));
const outDir = join(here, '..', 'public', 'fonts');

export const SUBSET_RANGES = {
  cyrillic: 'U+0301, U+0400-045F, U+0490-0491, U+04B0-04B1, U+2116',
  latin:
    'U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308, U+0329, U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, U+FEFF, U+FFFD',
  'cyrillic-ext': 'U+0460-052F, U+1C80-1C8A, U+20B4, U+2DE0-2DFF, U+A640-A69F, U+FE2E-FE2F',
  'latin-ext':
    'U+0100-02BA, U+02BD-02C5, U+02C7-02CC, U+02CE-02D7, U+02DD-02FF, U+0304, U+0308, U+0329, U+1D00-1DBF, U+1E00-1E9F, U+1EF2-1EFF, U+2020, U+20A0-20AB, U+20AD-20C0, U+2113, U+2C60-2C7F, U+A720-A7FF',
  symbols2: 'U+2000-2001, U+2004-2008, U+200A, U+23B8-23BD, U+2500-259F',
};

// family, npm package, file prefix, subsets in rule order
export const FONT_TABLE = [
  ['Unbounded', '@fontsource-variable/unbounded', 'unbounded', ['cyrillic', 'latin']],
  ['Inter', '@fontsource-variable/inter', 'inter', ['cyrillic', 'latin']],
  ['JetBrains Mono', '@fontsource-variable/jetbrains-mono', 'jetbrains-mono', ['cyrillic', 'latin']],
  ['Geist', '@fontsource-variable/geist', 'geist', ['cyrillic-ext', 'cyrillic', 'latin-ext', 'latin']],
  [
    'Geist Mono',
    '@fontsource-variable/geist-mono',
    'geist-mono',
    ['cyrillic-ext', 'cyrillic', 'latin-ext', 'latin', 'symbols2'],
  ],
];

function packageDir(name) {
  return dirname(require.resolve(`${name}/package.json`));
}

function fontFaceRule(family, file, subset) {
  return [
    '@font-face {',
    `  font-family: '${family}';`,
    '  font-style: normal;',
    '  font-display: swap;',
    '  font-weight: 100 900;',
    `  src: url(/fonts/${file}) format('woff2');`,
    `  unicode-range: ${SUBSET_RANGES[subset]};`,
    '}',
  ].join('\n');
}

function main() {
  mkdirSync(outDir, { recursive: true });
  const rules = [];
  for (const [family, pkg, prefix, subsets] of FONT_TABLE) {
    const dir = packageDir(pkg);
    for (const subset of subsets) {
      const file = `${prefix}-${subset}.woff2`;
      const source = join(dir, 'files', `${prefix}-${subset}-wght-normal.woff2`);
      if (!existsSync(source)) throw new Error(`font subset missing in ${pkg}: ${source}`);
      copyFileSync(source, join(outDir, file));
      rules.push(`/* ${family} ${subset} */\n${fontFaceRule(family, file, subset)}`);
    }
  }
  writeFileSync(join(outDir, 'fonts.css'), rules.join('\n\n') + '\n');
  const licence = readFileSync(join(packageDir('@fontsource-variable/geist'), 'LICENSE'));
  writeFileSync(join(outDir, 'OFL-Geist.txt'), licence);
  console.log(`fonts: ${rules.length} faces written to public/fonts`);
}

main();
