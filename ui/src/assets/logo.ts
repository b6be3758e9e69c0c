// The product logo at 1x and 2x; both become data addresses inside this small module.
import logo1x from './nubo-kesk-logo.png'
import logo2x from './nubo-kesk-logo@2x.png'

export const logoSrc = logo1x
export const logoSrcset = `${logo1x} 1x, ${logo2x} 2x`
