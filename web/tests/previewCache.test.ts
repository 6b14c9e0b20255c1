import { describe, expect, it, vi } from 'vitest';

const fake = await vi.hoisted(async () => {
  const { installFakeBridge } = await import('./fakeBridge');
  return installFakeBridge();
});

import { cachedPreviewCount, readPreview } from '../src/views/inspector/previewCache';

describe('preview cache', () => {
  it('keeps 30 previews; a 31st drops the first inserted, which is then asked again', async () => {
    fake.answers.get_preview_data_url = (args) => `data:image/png;base64,${String(args.path)}`;
    for (let i = 0; i < 30; i++) await readPreview('/p', 'h', `f${i}.png`);
    await readPreview('/p', 'h', 'f0.png');
    const asked = () => fake.calls.filter((c) => c.command === 'get_preview_data_url').length;
    expect(asked()).toBe(30);
    await readPreview('/p', 'h', 'f30.png');
    expect(cachedPreviewCount()).toBe(30);
    await readPreview('/p', 'h', 'f0.png');
    expect(asked()).toBe(32);
  });

  it('does not keep failures', async () => {
    let fail = true;
    fake.answers.get_preview_data_url = () => {
      if (fail) throw 'previewTooLarge::file is 9 bytes, limit is 1';
      return 'data:image/png;base64,AA';
    };
    await expect(readPreview('/p', 'x', 'big.png')).rejects.toBe('previewTooLarge::file is 9 bytes, limit is 1');
    fail = false;
    await expect(readPreview('/p', 'x', 'big.png')).resolves.toBe('data:image/png;base64,AA');
  });
});
