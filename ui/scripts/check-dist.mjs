// Fails the build unless dist/ holds exactly the interface's ten files, wired to one another by
// their fixed names, with nothing in them that the desktop's Chromium 102 web view lacks.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { builtFileNames as names, expectedFiles } from './built-files.mjs';

const dist = fileURLToPath(new URL('../dist', import.meta.url));
const problems = [];

function listFiles(dir) {
  return readdirSync(dir).flatMap((entry) => {
    const path = join(dir, entry);
    return statSync(path).isDirectory() ? listFiles(path) : [relative(dist, path)];
  });
}

const found = listFiles(dist).sort();
for (const file of expectedFiles) if (!found.includes(file)) problems.push(`missing: ${file}`);
for (const file of found) if (!expectedFiles.includes(file)) problems.push(`unexpected: ${file}`);

const read = (file) => (found.includes(file) ? readFileSync(join(dist, file), 'utf8') : '');
const base = (file) => file.slice('assets/'.length);

if (found.includes('config.json')) {
  const size = statSync(join(dist, 'config.json')).size;
  if (size !== 28) problems.push(`config.json is ${size} bytes, not 28`);
}

const requireText = (file, text, why) => {
  if (!read(file).includes(text)) problems.push(`${file} does not ${why} (${text})`);
};
requireText('index.html', `src="/${names.entry}"`, 'load the entry module');
requireText('index.html', `href="/${names.stylesheet}"`, 'link the stylesheet');
// The pages load on demand, each with the shared module preloaded beside it from "/assets/".
requireText(names.entry, `import("./${base(names.dashboard)}")`, 'load the dashboard module');
requireText(names.entry, `import("./${base(names.settings)}")`, 'load the settings module');
for (const file of [names.dashboard, names.settings, names.shared]) {
  requireText(names.entry, `"${file}"`, 'list the module for preloading');
}
for (const page of [names.dashboard, names.settings]) {
  requireText(page, `from"./${base(names.entry)}"`, 'import the entry module');
  requireText(page, `from"./${base(names.shared)}"`, 'import the shared module');
}
requireText(names.shared, `from"./${base(names.entry)}"`, 'import the entry module');

// What the desktop's web view (Chromium 102) does not have. Newer array methods are kept out of
// our own code by the type check's library level; libraries' own methods of that name are not.
const unsupported = [
  [/:has\(/, ':has()'],
  [/\d(dvh|svh|lvh)\b/, 'dynamic viewport units'],
  [/color-mix\(/, 'color-mix()'],
  [/AbortSignal\.timeout\b/, 'AbortSignal.timeout'],
  [/Object\.groupBy\b/, 'Object.groupBy'],
  [/Promise\.withResolvers\b/, 'Promise.withResolvers'],
];
for (const file of found.filter((f) => /\.(js|css|html)$/.test(f))) {
  const text = read(file);
  for (const [pattern, what] of unsupported) {
    if (pattern.test(text)) problems.push(`${file} uses ${what}, which Chromium 102 lacks`);
  }
}

if (problems.length > 0) {
  console.error('check-dist: the build output is not as it must be:');
  for (const p of problems) console.error(`  - ${p}`);
  process.exit(1);
}
console.log(`check-dist: ${found.length} files, as expected`);
