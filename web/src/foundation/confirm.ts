import { inShell } from './shell';

/** A yes/no question: the shell's dialog inside the app, the browser's box outside. */
export async function confirmAction(message: string): Promise<boolean> {
  if (!inShell) return window.confirm(message);
  // The dialog part of the shell interface is only loaded when first needed.
  const { shellConfirm } = await import('./dialog');
  return shellConfirm(message);
}
