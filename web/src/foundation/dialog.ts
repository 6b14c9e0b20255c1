import { bridge } from './shell';

export async function shellConfirm(message: string): Promise<boolean> {
  const answer = await bridge().invoke('plugin:dialog|message', { message, buttons: 'OkCancel' });
  return answer === true || answer === 'Ok' || answer === 'Yes';
}
