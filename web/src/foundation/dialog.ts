import { invokeDialog } from './shell';

export async function shellConfirm(message: string): Promise<boolean> {
  const answer = await invokeDialog('message', { message, buttons: 'OkCancel' });
  return answer === true || answer === 'Ok' || answer === 'Yes';
}
