// The names of the built interface files. The desktop application's file table is generated
// from the build folder, and the modules load one another by these names.
export const builtFileNames = {
  entry: 'assets/index-V7BgOJm8.js',
  shared: 'assets/index-DMR_ctCc.js',
  dashboard: 'assets/index-Cr9qBLvw.js',
  settings: 'assets/settings-SC1w_zgc.js',
  stylesheet: 'assets/index-D6Kio_J3.css',
};

// Every file the build must produce, and nothing else.
export const expectedFiles = [
  'index.html',
  'config.json',
  'favicon.ico',
  'favicon-32x32.png',
  'favicon-512x512.png',
  builtFileNames.entry,
  builtFileNames.shared,
  builtFileNames.dashboard,
  builtFileNames.settings,
  builtFileNames.stylesheet,
];
