import react from '@vitejs/plugin-react';
import { defineConfig, type Plugin } from 'vitest/config';

const FIRST = 'first';

// The first calls' module is an entry of its own, named in the page's head
// before the main code: being small it arrives first and runs while the main
// code is still in transfer and parse. It is not "async": the engine fetches
// async scripts last, after the main code. What it shares with the main code
// is a chunk both import, so both see the same answers.
function firstModule(): Plugin {
  return {
    name: 'corvane-first-module',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        const chunk = Object.values(ctx.bundle ?? {}).find((c) => c.type === 'chunk' && c.isEntry && c.name === FIRST);
        if (!chunk || chunk.type !== 'chunk') return html;
        const tags = [
          `<script type="module" crossorigin src="/${chunk.fileName}"></script>`,
          ...chunk.imports.map((file) => `<link rel="modulepreload" crossorigin href="/${file}">`),
        ];
        const at = html.indexOf('<script type="module"');
        return `${html.slice(0, at)}${tags.join('\n    ')}\n    ${html.slice(at)}`;
      },
    },
  };
}

export default defineConfig({
  plugins: [react(), firstModule()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    rolldownOptions: { input: { index: 'index.html', [FIRST]: 'src/first.ts' } },
  },
  test: {
    environment: 'happy-dom',
    // A test's time says how loaded the machine is, not whether the page is right: the bound only
    // ends a test that hangs.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx'],
  },
});
