// Lint for the page and the shared UI package: TypeScript rules with type information, and the hooks
// rules as errors (a missed dependency is a stale closure, not a style point).
import tseslint from 'typescript-eslint';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';

export default tseslint.config(
  { ignores: ['**/dist/**', '**/build/**', '**/node_modules/**', 'apps/web/public/**'] },
  {
    files: ['apps/**/*.{ts,tsx}', 'packages/**/*.{ts,tsx}'],
    extends: [...tseslint.configs.recommendedTypeChecked],
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
      globals: { ...globals.browser, ...globals.node },
    },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      // The host bridge rejects with plain strings and objects, and abort reasons are whatever the signal
      // carries: the code and its fakes pass them on unchanged.
      '@typescript-eslint/prefer-promise-reject-errors': 'off',
      // `'known' | string` names the expected values of an open field on purpose.
      '@typescript-eslint/no-redundant-type-constituents': 'off',
      // Texts of unknown values fall back to String() on purpose (logs, error texts).
      '@typescript-eslint/no-base-to-string': 'off',
      // Its fixes drop assertions that literal and tuple types need for contextual typing (tsc then fails).
      '@typescript-eslint/no-unnecessary-type-assertion': 'off',
      // Service objects are plain records of closures declared with method syntax; none uses `this`.
      '@typescript-eslint/unbound-method': 'off',
      // Promise-returning interfaces are implemented by async functions that may not await anything.
      '@typescript-eslint/require-await': 'off',
      // `_`-named parameters and rest siblings are kept on purpose (signatures, omitting keys).
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', caughtErrors: 'none', ignoreRestSiblings: true },
      ],
    },
  },
  // The page's layers. The engine, the session client and the daemon client take from the shell only its services;
  // the services take nothing from the rest of the page but the plain value helpers. None of the three imports React.
  {
    files: ['apps/web/src/{engine,sessions,daemon}/**/*.{ts,tsx}'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          paths: ['react', 'react-dom', 'react-dom/client'].map((name) => ({
            name,
            message: 'The engine, the session client and the daemon client run without React.',
          })),
          patterns: [
            {
              regex: '^(\\.\\./)+(shell/(?!services/)|conversation/|companion/|updates/)',
              message: 'Take what the shell offers other subsystems from shell/services, and no view.',
            },
          ],
        },
      ],
    },
  },
  ...servicesLayer(),
  {
    files: ['**/*.test.{ts,tsx}', '**/testing/**', '**/testing.ts', '**/test/**'],
    rules: {
      // Tests read the JSON that fakes receive without declaring its shape, and throw what a host throws.
      '@typescript-eslint/no-unsafe-assignment': 'off',
      '@typescript-eslint/no-unsafe-member-access': 'off',
      '@typescript-eslint/no-unsafe-argument': 'off',
      '@typescript-eslint/no-unsafe-return': 'off',
      '@typescript-eslint/only-throw-error': 'off',
      // Loopback fakes answer with async request handlers; a failure there fails the test's request.
      '@typescript-eslint/no-misused-promises': ['error', { checksVoidReturn: false }],
    },
  },
);

// A file of shell/services at depth d (0: the folder itself) may import upwards only within the folder, and the page's
// value helpers: any `../` run that climbs out of it is refused.
function servicesLayer() {
  return [0, 1, 2].map((depth) => {
    const out = '\\.\\./'.repeat(depth + 1);
    return {
      files: [`apps/web/src/shell/services/${'*/'.repeat(depth)}*.{ts,tsx}`],
      rules: {
        'no-restricted-imports': [
          'error',
          {
            patterns: [
              {
                regex: `^${out}(?!\\.\\./values$)`,
                message: 'shell/services takes nothing from the rest of the page (only the value helpers).',
              },
              { regex: '^react(-dom)?(/|$)', message: 'shell/services has no React.' },
            ],
          },
        ],
      },
    };
  });
}
