import js from '@eslint/js';
import pluginQuery from '@tanstack/eslint-plugin-query';
import react from 'eslint-plugin-react';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

// Text from outside (HL7 content, file names, webhook answers, shell errors) is always drawn as
// text: no raw HTML may reach the page.
const noRawHtml = {
  'react/no-danger': 'error',
  'no-restricted-properties': [
    'error',
    { property: 'innerHTML', message: 'Draw text as text: no raw HTML.' },
    { property: 'outerHTML', message: 'Draw text as text: no raw HTML.' },
    { property: 'insertAdjacentHTML', message: 'Draw text as text: no raw HTML.' },
    { object: 'document', property: 'write', message: 'Draw text as text: no raw HTML.' },
    { property: 'createContextualFragment', message: 'Draw text as text: no raw HTML.' },
  ],
  'no-restricted-syntax': [
    'error',
    { selector: "JSXAttribute[name.name='dangerouslySetInnerHTML']", message: 'Draw text as text: no raw HTML.' },
    { selector: "JSXAttribute[name.name='href'] > JSXExpressionContainer", message: 'Never turn outside text into links.' },
  ],
};

export default tseslint.config(
  { ignores: ['dist', 'node_modules', 'test-results', 'playwright-report'] },
  js.configs.recommended,
  ...tseslint.configs.recommendedTypeChecked,
  ...pluginQuery.configs['flat/recommended'],
  {
    // Type-aware rules (a promise left floating, a promise where a callback wants none) need the
    // types: each file is checked with the tsconfig that owns it (tsconfig.app.json, tsconfig.node.json).
    languageOptions: { parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname } },
  },
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    plugins: { react, 'react-hooks': reactHooks },
    settings: { react: { version: '19' } },
    rules: {
      ...reactHooks.configs.recommended.rules,
      ...noRawHtml,
      'no-restricted-imports': [
        'error',
        { paths: [{ name: 'lucide-react', message: 'Take icons from src/shared/icons.ts.' }] },
      ],
    },
  },
  {
    files: ['src/shared/icons.ts', 'src/shared/icon-modules.d.ts'],
    rules: { 'no-restricted-imports': 'off' },
  },
  {
    // Playwright fixtures: `use` is theirs, and `{}` is how a fixture says it needs none.
    files: ['tests/e2e/**/*.ts'],
    rules: { 'react-hooks/rules-of-hooks': 'off', 'no-empty-pattern': 'off' },
  },
  {
    files: ['**/*.{js,mjs}'],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
  },
  {
    // The bridge's contract: a refusal is a plain text, never an Error.
    files: ['bridge/*.js', 'tests/**/*.{ts,tsx}'],
    rules: { '@typescript-eslint/prefer-promise-reject-errors': 'off' },
  },
  {
    // Plain JavaScript has no types to check against; the bridge scripts are type-checked (// @ts-check).
    files: ['**/*.{js,mjs}'],
    ignores: ['bridge/*.js'],
    ...tseslint.configs.disableTypeChecked,
  },
);
